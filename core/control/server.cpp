#include "control/server.hpp"

#include "control/transport.hpp"
#include "foundation/clock.hpp"
#include "foundation/signal_events.hpp"
#include "foundation/unique_fd.hpp"
#include "library/auto_refresh.hpp"
#include "services/services.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qg {

namespace {

// A controller that nobody asks to start anything ends after this long.
constexpr std::int64_t kGraceMilliseconds = 5000;
constexpr int kBacklog = 4;

constexpr ControllerActions kServiceActions = {reload_settings, start_service, stop_service};

// Binds the listening socket at the address, replacing a stale socket of
// this user; anything else in its place is left alone.
UniqueFd listen_at(const sockaddr_un& address)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || !set_control_timeouts(fd.get()))
        return {};
    struct stat st;
    if (::lstat(address.sun_path, &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()))
        return {};
    if (::unlink(address.sun_path) != 0 && errno != ENOENT)
        return {};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0 || ::listen(fd.get(), kBacklog) != 0)
        return {};
    return fd;
}

// Serves at most one connection; true when it committed the controller.
bool serve_one(int listener, Settings& settings, Session& session)
{
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection || !set_control_timeouts(connection.get()) || !peer_is_self(connection.get()))
        return false;

    unsigned char bytes[sizeof(ControlRequest)];
    ControlRequest request;
    if (!receive_exact(connection.get(), bytes, sizeof bytes) || !decode_request(bytes, request))
        return false;

    reap_services(settings, session);
    static ControlResponse response;  // 17 KiB, one request at a time
    bool committed = handle_request(settings, session, request, kServiceActions, response);
    // A client that went away only loses its answer.
    send_exact(connection.get(), &response, sizeof response);
    return committed;
}

}  // namespace

int run_controller(Settings& settings)
{
    Session session;
    if (open_session(settings, session) != 0)
        return 1;

    sockaddr_un address;
    if (control_socket_address(address) != 0) {
        end_session(settings, session);
        return 1;
    }
    UniqueFd listener = listen_at(address);
    if (!listener) {
        end_session(settings, session);
        return 1;
    }

    // Between requests the controller sleeps until a request, a stop, a
    // service's end or a change of the storage; only the grace of a
    // controller nobody asked anything and a library refresh are deadlines.
    SignalEvents events;
    AutoRefresh refresh;
    if (events.open() != 0 || open_auto_refresh(settings, refresh) != 0) {
        ::unlink(address.sun_path);
        end_session(settings, session);
        return 1;
    }
    std::int64_t deadline = monotonic_ms() + kGraceMilliseconds;
    bool served = false;

    for (;;) {
        if (events.take())
            break;
        reap_services(settings, session);
        bool idle = !any_service_running(session);
        std::int64_t left = deadline - monotonic_ms();
        if (idle && (served || left < 0))
            break;
        follow_auto_refresh(settings, refresh);
        int timeout = idle ? static_cast<int>(left) + 1 : -1;
        int refresh_due = auto_refresh_timeout(refresh);
        if (refresh_due >= 0 && (timeout < 0 || refresh_due < timeout))
            timeout = refresh_due;
        unsigned readable = events.wait({listener.get(), refresh.changes.get()}, timeout);
        if ((readable & 2) != 0)
            take_changes(settings, refresh);
        if ((readable & 1) != 0 && serve_one(listener.get(), settings, session))
            served = true;
    }

    ::unlink(address.sun_path);
    listener.reset();
    end_session(settings, session);
    end_auto_refresh(settings, refresh);
    return 0;
}

}  // namespace qg
