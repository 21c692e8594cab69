// The foreground serve loop: owns the session until a signal arrives or a
// service it was asked for ends.
#include "commands.hpp"

#include "foundation/stop_signal.hpp"
#include "services/services.hpp"
#include "session/session.hpp"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <ctime>

namespace qg::cli {

namespace {

void install_stop_handler()
{
    // The poll sleep is cut short by a stop.
    catch_stop_signals();
    // Whoever reads the progress lines may go away ("serve both | head -1").
    // The lines are lost then, but the tool serves on and ends its session
    // in order instead of dying with the credential copies left behind.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int run_serve(Settings& settings, const char* operand)
{
    bool both = std::strcmp(operand, "both") == 0;
    bool ssh = both || std::strcmp(operand, "ssh") == 0;
    bool ftp = both || std::strcmp(operand, "ftp") == 0;
    if (!ssh && !ftp)
        return kExitUsage;

    install_stop_handler();
    Session session;
    if (open_session(settings, session) != 0)
        return kExitFailure;
    if ((ssh && start_service(settings, session, "ssh") != 0) ||
        (ftp && start_service(settings, session, "ftp") != 0)) {
        end_session(settings, session);
        return kExitFailure;
    }

    int result = kExitOk;
    for (;;) {
        if (stop_signalled)
            break;
        reap_services(settings, session);
        if ((ssh && session.ssh_pid == 0) || (ftp && session.ftp_pid == 0)) {
            result = kExitFailure;
            break;
        }
        timespec pause = {0, 100'000'000};
        ::nanosleep(&pause, nullptr);
    }
    end_session(settings, session);
    return result;
}

}  // namespace qg::cli
