#include "commands.hpp"

#include <array>

namespace qg::cli {

namespace {

constexpr std::array<Command, 0> kCommands = {};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace qg::cli
