#pragma once

#include "foundation/unique_fd.hpp"

#include <initializer_list>

namespace qg {

// What can change the state of a process that owns children: a stop asked
// for (SIGTERM, SIGINT, SIGHUP) or a child's end (SIGCHLD), as one
// descriptor to wait on, so that it sleeps until something happens instead
// of waking on a clock. The signals stay blocked while it is open; exec_child
// unblocks them for the programs started.
class SignalEvents {
public:
    SignalEvents() = default;
    SignalEvents(const SignalEvents&) = delete;
    SignalEvents& operator=(const SignalEvents&) = delete;

    // Blocks the signals and opens the descriptor: 0, or -1 after a report.
    int open();
    // Takes what arrived; true when a stop was among it.
    bool take();
    // Waits until something arrived, or until one of others (those not -1)
    // is readable, or timeout_ms passed (-1: no timeout). Bit i of the
    // result is set when others[i] is readable.
    unsigned wait(std::initializer_list<int> others, int timeout_ms);

private:
    UniqueFd fd_;
};

}  // namespace qg
