/*
 * Turns asynchronous signals into pipe bytes and one flag, so that ordinary code does the real
 * work outside the handler. The pipe has to be open before signals are caught, since the handler
 * writes to whatever descriptor the pair holds.
 */
#include "signal_pipe.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

volatile sig_atomic_t stop_requested = 0;
int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    // write can change errno under the code that the signal interrupted.
    int saved = errno;
    if (sig != SIGCHLD)
        stop_requested = 1;
    char byte = 0;
    // On a full pipe this fails at once instead of blocking, and the bytes already there still
    // wake the loop.
    ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

int open_signal_pipe()
{
    stop_requested = 0;
    return ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK);
}

void close_signal_pipe()
{
    for (int& fd : signal_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void catch_signals(std::initializer_list<int> signals)
{
    struct sigaction action = {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : signals)
        ::sigaction(sig, &action, nullptr);
}

int signal_pipe_fd()
{
    return signal_pipe[0];
}

void drain_signal_pipe()
{
    char drain[64];
    while (::read(signal_pipe[0], drain, sizeof drain) > 0) {
    }
}

bool stop_signalled()
{
    return stop_requested != 0;
}

}  // namespace qg::ssh
