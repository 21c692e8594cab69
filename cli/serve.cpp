// The foreground serve loop: owns the session until a signal arrives or a
// service it was asked for ends.
#include "commands.hpp"

#include "diagnostics/address.hpp"
#include "foundation/report.hpp"
#include "foundation/signal_events.hpp"
#include "library/auto_refresh.hpp"
#include "services/services.hpp"
#include "session/session.hpp"
#include "web/access.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

namespace qg::cli {

namespace {

bool asked(std::uint32_t services, std::size_t row) { return (services & (1U << row)) != 0; }

// What a browser needs, beside the listening line: the login address with a
// fresh token, and the PIN for whoever types the address instead.
int print_web_access(const Settings& settings)
{
    WebAccess access;
    if (fetch_web_access(settings.runtime_dir, "", access) != 0)
        return -1;
    // Where clients must connect, as doctor says; without a network the
    // page is still there, on this machine.
    char address[kAddressTextSize];
    if (client_address(settings, address, sizeof address) != 1)
        std::snprintf(address, sizeof address, "127.0.0.1");
    char url[256];
    int result = format_web_login_url(url, sizeof url, address, settings.web_port, access.token);
    if (result == 0)
        std::printf("web page %s (or open http://%s:%u/ and type PIN %s)\n", url, address, settings.web_port,
                    access.pin);
    std::fflush(stdout);
    OPENSSL_cleanse(url, sizeof url);
    clear_web_access(access);
    return result;
}

}  // namespace

int run_serve(Settings& settings, const char* operand)
{
    std::uint32_t services = services_named(operand, true);
    if (services == 0)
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
    int started = open_auto_refresh(settings, refresh);
    for (std::size_t row = 0; row < kServices.size() && started == 0; ++row)
        if (asked(services, row))
            started = start_service(settings, session, kServices[row].word);
    if (started == 0 && asked(services, service_index("web")))
        started = print_web_access(settings);
    if (started != 0) {
        end_session(settings, session);
        return kExitFailure;
    }

    int result = kExitOk;
    while (!events.take()) {
        reap_services(settings, session);
        bool ended = false;
        for (std::size_t row = 0; row < kServices.size(); ++row)
            ended = ended || (asked(services, row) && session.*kServices[row].slot == 0);
        if (ended) {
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
