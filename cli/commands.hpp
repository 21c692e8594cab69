#pragma once

#include "settings/settings.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qg::cli {

// Exit statuses of the command line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// An operation's 0 / -1 as an exit status.
inline int exit_status(int result) { return result == 0 ? kExitOk : kExitFailure; }

// One command word. A command with an operand gets it in `operand`; with
// none it gets nullptr. `run` returns the process exit status.
struct Command {
    std::string_view word;
    bool takes_operand;
    int (*run)(Settings& settings, const char* operand);
};

int run_update_install(Settings& settings, const char* operand);
int run_update_rollback(Settings& settings, const char* operand);
int run_doctor(Settings& settings, const char* operand);
int run_fingerprint(Settings& settings, const char* operand);
// The background controller: one word runs it, three talk to it.
int run_background_controller(Settings& settings, const char* operand);
int run_background_status(Settings& settings, const char* operand);
int run_background_start(Settings& settings, const char* operand);
int run_background_stop(Settings& settings, const char* operand);
// Runs services in the foreground until a signal or one of them ends.
int run_serve(Settings& settings, const char* operand);

// The services an operand names, one bit a row of kServices: a service's
// word, and with allow_groups also "both" (SSH and FTP) and "all". 0 for
// anything else.
std::uint32_t services_named(const char* operand, bool allow_groups);

// The command words in the order they are matched.
std::span<const Command> command_table();

}  // namespace qg::cli
