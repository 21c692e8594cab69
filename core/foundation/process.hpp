#pragma once

#include <sys/types.h>

namespace qg {

// Waits once for the child, retrying interruptions; true when it exited
// normally with status 0. Reports nothing.
bool child_exited_cleanly(pid_t pid);

// The same, reporting "child command failed; see service log" on failure.
int wait_child_success(pid_t pid);

// Runs argv with the caller's standard streams and waits for it: "fork: %s"
// or the report of wait_child_success.
int run_child(char* const argv[]);

// Sends sig to every child of this process the kernel lists; returns how
// many were signalled (sig 0 counts the living).
int signal_children(int sig);

// Sleeps the whole interval even when signals interrupt it.
void pause_ms(long milliseconds);

// dup2(fd, target) that also works when fd already is target: dup2 onto
// itself would keep close-on-exec, and a standard stream must survive exec.
bool install_as(int fd, int target);

// fd itself when it is above 2; otherwise a close-on-exec duplicate on the
// lowest free number of at least 3, leaving fd open, or -1 with errno set.
// A log or lock that landed on 0, 1 or 2 would otherwise be overwritten when
// a child installs its standard streams, or receive what is written there.
int above_standard_streams(int fd);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later (a lock, a log) takes a standard stream's number and
// receives what is written there. Call it first thing in main. -1 when
// /dev/null cannot be opened; reports nothing, standard error may be gone.
int ensure_standard_streams();

// For a freshly forked child: execv(argv[0], argv) with SIGPIPE at its
// default; when that returns, perror(argv[0]) and _exit(127).
[[noreturn]] void exec_child(char* const argv[]);

}  // namespace qg
