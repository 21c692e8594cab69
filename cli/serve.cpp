// The foreground serve loop: owns the session until a signal arrives or a
// service it was asked for ends.
#include "commands.hpp"

#include "foundation/signal_events.hpp"
#include "library/auto_refresh.hpp"
#include "services/services.hpp"
#include "session/session.hpp"

#include <csignal>
#include <cstring>

namespace qg::cli {

int run_serve(Settings& settings, const char* operand)
{
    bool both = std::strcmp(operand, "both") == 0;
    bool ssh = both || std::strcmp(operand, "ssh") == 0;
    bool ftp = both || std::strcmp(operand, "ftp") == 0;
    if (!ssh && !ftp)
        return kExitUsage;

    // Whoever reads the progress lines may go away ("serve both | head -1").
    // The lines are lost then, but the tool serves on and ends its session
    // in order instead of dying with the credential copies left behind.
    std::signal(SIGPIPE, SIG_IGN);
    // Asleep until a stop, a service's end or a change of the storage, or
    // until a library refresh is due: nothing else changes what serve must
    // do.
    SignalEvents events;
    if (events.open() != 0)
        return kExitFailure;
    Session session;
    if (open_session(settings, session) != 0)
        return kExitFailure;
    AutoRefresh refresh;
    if (open_auto_refresh(settings, refresh) != 0 || (ssh && start_service(settings, session, "ssh") != 0) ||
        (ftp && start_service(settings, session, "ftp") != 0)) {
        end_session(settings, session);
        return kExitFailure;
    }

    int result = kExitOk;
    while (!events.take()) {
        reap_services(settings, session);
        if ((ssh && session.ssh_pid == 0) || (ftp && session.ftp_pid == 0)) {
            result = kExitFailure;
            break;
        }
        follow_auto_refresh(settings, refresh);
        if (events.wait({refresh.changes.get()}, auto_refresh_timeout(refresh)) != 0)
            take_changes(settings, refresh);
    }
    end_session(settings, session);
    end_auto_refresh(settings, refresh);
    return result;
}

}  // namespace qg::cli
