#pragma once

#include "account.hpp"

#include "foundation/unique_fd.hpp"

#include <string>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <vector>

namespace qg::ssh {

// What a session channel asked to run, and how.
struct SessionRequest {
    const Account* account = nullptr;
    bool login_shell = false;               // the account's shell as a login shell
    std::string command;                    // otherwise run through the shell with -c
    bool pty = false;
    struct winsize size = {};
    std::string term;
    std::vector<std::string> environment;   // "NAME=value", added to the base set
};

// A started session: its own session and process group (pid), and the
// server's ends of its standard streams, non-blocking and close-on-exec.
// With a terminal, input and output are the terminal's master side and
// there is no separate error stream.
struct SessionProcess {
    pid_t pid = -1;
    qg::UniqueFd input;
    qg::UniqueFd output;
    qg::UniqueFd error;
};

// Forks and execs the request. Complains and returns -1 when the pipes,
// the terminal or the fork cannot be had; an exec failure shows up as exit
// status 127 with the reason on the session's error stream.
int spawn_session(const SessionRequest& request, SessionProcess& process);

}  // namespace qg::ssh
