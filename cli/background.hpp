#pragma once

#include "settings/settings.hpp"

namespace qg::cli {

// The command words that run or drive the background controller; each
// returns the process exit status.
int run_background_controller(Settings& settings, const char* operand);
int run_background_status(Settings& settings, const char* operand);
int run_background_start(Settings& settings, const char* operand);
int run_background_stop(Settings& settings, const char* operand);

}  // namespace qg::cli
