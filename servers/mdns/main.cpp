// quillgate-mdns: answers multicast DNS for the reader's host name and
// announces the running servers until SIGTERM, SIGINT or SIGHUP, then
// withdraws them. Logs to standard error.
#include "announcement.hpp"
#include "responder.hpp"

#include "foundation/stop_signal.hpp"

int main(int argc, char** argv)
{
    qg::mdns::Announcement announcement;
    if (qg::mdns::parse_announcement(argc, argv, announcement) != 0)
        return 1;
    qg::catch_stop_signals();
    return qg::mdns::run_responder(announcement, qg::stop_signalled) == 0 ? 0 : 1;
}
