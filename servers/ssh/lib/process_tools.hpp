#pragma once

#include "foundation/process.hpp"  // signal_children, pause_ms

#include <sys/types.h>

namespace qg::ssh {

// For a forked child about to exec: every signal back to its default
// action, nothing blocked, no descriptor above 2 left open.
void reset_for_exec();

// Reaps every child that has ended; calls on_exit(pid, status) for each.
template <typename OnExit>
void reap_children(OnExit on_exit);

}  // namespace qg::ssh

#include <sys/wait.h>

template <typename OnExit>
void qg::ssh::reap_children(OnExit on_exit)
{
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        on_exit(pid, status);
    }
}
