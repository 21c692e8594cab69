/*
 * Turns four signals into reads of a signalfd, so that one poll can wait for signals and other
 * descriptors together. open() comes first; wait() reports only the other descriptors and leaves
 * signals queued, so it keeps returning at once until take() has drained them.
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
    // Blocked before the descriptor exists: an unblocked signal would take its normal action
    // instead of staying pending for the read.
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
        // An emptied queue ends the loop here, since the non-blocking read then fails with EAGAIN.
        if (got != static_cast<ssize_t>(sizeof info))
            return stop;
        if (info.ssi_signo != SIGCHLD)
            stop = true;
    }
}

unsigned SignalEvents::wait(std::initializer_list<int> others, int timeout_ms)
{
    constexpr std::size_t kMostOthers = 4;
    pollfd fds[1 + kMostOthers] = {{fd_.get(), POLLIN, 0}};
    std::size_t count = 1;
    for (int other : others)
        if (count <= kMostOthers)
            fds[count++] = {other, POLLIN, 0};  // poll skips a negative descriptor
    if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) <= 0)
        return 0;
    unsigned readable = 0;
    // others[i] sits in fds[i + 1]: a hang-up on fds[2] sets bit 1, value 2.
    for (std::size_t i = 1; i < count; ++i)
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            readable |= 1u << (i - 1);
    return readable;
}

}  // namespace qg
