#pragma once

// The client side of the control socket, used by both programs. Each call
// opens one connection, exchanges one request and one response, and closes.

#include "control/protocol.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"

namespace qg {

// Returned by connect_controller when nothing listens on "control.sock".
inline constexpr int kNoController = -2;

// A connected socket to this user's controller, kNoController, or -1.
int connect_controller();

// One exchange. settings.root is sent; when the answer belongs to the same
// installation it replaces settings whole and fills session (lock_fd -1),
// even when the operation failed. With an executable, a missing controller
// is started from it first; without one, a missing controller means that
// nothing runs.
int controller_request(Settings& settings, Session& session, ControlOperation operation, const char* executable);

int controller_status(Settings& settings, Session& session);
// service is "ssh" or "ftp"; executable is "bin/quillgate" under the caller's root.
int controller_start(Settings& settings, Session& session, const char* service, const char* executable);
int controller_stop(Settings& settings, Session& session, const char* service);

// Starts "EXECUTABLE --root ROOT background-controller" detached: its own
// session, standard input from /dev/null, output appended to
// "controller.log" in the per-user base directory, no other descriptors.
// Returns once the intermediate child has exited.
int spawn_controller(const Settings& settings, const char* executable);

// For a freshly forked child: standard input from /dev/null, standard
// output and error to fd, every other descriptor above 2 but fd closed.
// Returns -1 without a report when any step fails.
int detach_stdio(int fd);

}  // namespace qg
