#pragma once

#include <csignal>

namespace qg {

// Set once SIGTERM, SIGINT or SIGHUP arrived, after catch_stop_signals.
extern volatile std::sig_atomic_t stop_signalled;

// Clears stop_signalled and has SIGTERM, SIGINT and SIGHUP only set it.
// Without SA_RESTART: a signal cuts a wait or a sleep short, so that a
// loop notices it at once.
void catch_stop_signals();

}  // namespace qg
