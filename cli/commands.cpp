#include "commands.hpp"

#include <array>

namespace qg::cli {

namespace {

constexpr std::array kCommands = {
    Command{"serve", true, run_serve},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace qg::cli
