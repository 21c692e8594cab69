/*
 * Turns stop and child signals into a descriptor that poll can watch. open comes first; wait then
 * only sleeps, and take empties the queue and tells whether to stop.
 */
#include "foundation/signal_events.hpp"

#include "foundation/report.hpp"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <initializer_list>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qg {

namespace {

sigset_t watched()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&set, sig);
    return set;
}

}  // namespace

int SignalEvents::open()
{
    sigset_t set = watched();
    // Blocked first, because an unblocked signal would take its normal action instead of staying
    // queued for the descriptor.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return report_error("cannot block signals: %s", std::strerror(errno));
    fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_)
        return report_error("cannot wait for signals: %s", std::strerror(errno));
    return 0;
}

bool SignalEvents::take()
{
    bool stop = false;
    signalfd_siginfo info;
    for (;;) {
        ssize_t got = ::read(fd_.get(), &info, sizeof info);
        if (got < 0 && errno == EINTR)
            continue;
        // The descriptor does not block, so a drained queue fails the read and ends the loop.
        if (got != static_cast<ssize_t>(sizeof info))
            return stop;
        if (info.ssi_signo != SIGCHLD)
            stop = true;
    }
}

bool SignalEvents::wait(int other, int timeout_ms)
{
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {other, POLLIN, 0}};
    int count = other >= 0 ? 2 : 1;
    if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) <= 0)
        return false;
    // A hangup or error counts as readable, so the caller's next read can discover it.
    return count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace qg
