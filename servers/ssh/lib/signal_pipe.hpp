#pragma once

#include <initializer_list>

namespace qg::ssh {

// Signals reach a poll loop through a pipe to ourselves: the handler writes
// a byte, the loop polls the read end. One pipe per process; a forked
// child closes the one it inherited and opens its own.

// Opens the pipe, close-on-exec and non-blocking, and forgets an earlier
// stop request. Returns 0, or -1 with errno set.
int open_signal_pipe();

// Closes both ends, in a child that has put the signals back to default.
void close_signal_pipe();

// Sends the given signals to the pipe, restarting interrupted system calls.
void catch_signals(std::initializer_list<int> signals);

// The end to poll for POLLIN.
int signal_pipe_fd();

// Empties the pipe once poll has found it readable.
void drain_signal_pipe();

// True once a caught signal other than SIGCHLD has arrived.
bool stop_signalled();

}  // namespace qg::ssh
