/*
 * Parses the arguments, then runs the responder until a stop signal; a failure in either gives
 * exit status 1.
 */
#include "announcer_main.hpp"

#include "announcement.hpp"
#include "responder.hpp"

#include "foundation/stop_signal.hpp"

namespace qg::mdns {

int announcer_main(int argc, char** argv)
{
    Announcement announcement;
    if (parse_announcement(argc, argv, announcement) != 0)
        return 1;
    catch_stop_signals();
    return run_responder(announcement, stop_signalled) == 0 ? 0 : 1;
}

}  // namespace qg::mdns
