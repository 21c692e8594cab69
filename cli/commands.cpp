/*
 * Maps each command word to its handler and to whether it takes an operand; main scans the table
 * from the front and runs the first entry whose word and operand count both match.
 */
#include "commands.hpp"

#include <array>

namespace qg::cli {

namespace {

constexpr std::array kCommands = {
    Command{"update-install", false, run_update_install},
    Command{"update-rollback", false, run_update_rollback},
    Command{"doctor", false, run_doctor},
    Command{"fingerprint", false, run_fingerprint},
    Command{"background-controller", false, run_background_controller},
    Command{"background-status", false, run_background_status},
    Command{"background-start", true, run_background_start},
    Command{"background-stop", true, run_background_stop},
    Command{"serve", true, run_serve},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace qg::cli
