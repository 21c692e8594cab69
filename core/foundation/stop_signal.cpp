/*
 * Records stop signals in a flag that the main program can poll.
 */
#include "foundation/stop_signal.hpp"

#include <initializer_list>

namespace qg {

volatile std::sig_atomic_t stop_signalled = 0;

namespace {

void on_stop_signal(int) { stop_signalled = 1; }

}  // namespace

void catch_stop_signals()
{
    stop_signalled = 0;
    // No SA_RESTART is set, so a blocking call such as poll returns with EINTR.
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

}  // namespace qg
