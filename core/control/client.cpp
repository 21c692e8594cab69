#include "control/client.hpp"

#include "control/transport.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "session/session.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qg {

namespace {

// A start request waits this many times this long for a spawned controller.
constexpr int kSpawnPolls = 150;
constexpr long kSpawnPollNanoseconds = 20'000'000;

int protocol_failed() { return report_error("background controller protocol failed"); }

int unreachable()
{
    return report_error("cannot reach background controller; see /tmp/quillgate-%lu/controller.log",
                        static_cast<unsigned long>(::geteuid()));
}

enum class Exchange { answered, unanswered, failed };

// The exchange itself, on a connected socket. Unanswered: the connection
// was closed before the request could be sent or before a single byte of
// the answer came.
Exchange exchange(int fd, const ControlRequest& request, ControlResponse& response)
{
    if (!send_exact(fd, &request, sizeof request))
        return errno == EPIPE || errno == ECONNRESET ? Exchange::unanswered : Exchange::failed;
    char first;
    ssize_t peeked;
    do
        peeked = ::recv(fd, &first, 1, MSG_PEEK);
    while (peeked < 0 && errno == EINTR);
    if (peeked == 0 || (peeked < 0 && errno == ECONNRESET))
        return Exchange::unanswered;
    if (peeked < 0 || !receive_exact(fd, &response, sizeof response) || response.magic != kControlMagic ||
        response.message[sizeof response.message - 1] != '\0')
        return Exchange::failed;
    return Exchange::answered;
}

// A connected socket, spawning the controller from executable first when
// there is none; kNoController when there is none and no executable; -1.
int reach_controller(const Settings& settings, const char* executable)
{
    int connected = connect_controller();
    if (connected == kNoController && executable == nullptr)
        return kNoController;
    if (connected == kNoController) {
        if (spawn_controller(settings, executable) != 0)
            return -1;
        for (int poll = 0; poll < kSpawnPolls && connected == kNoController; ++poll) {
            timespec pause = {0, kSpawnPollNanoseconds};
            ::nanosleep(&pause, nullptr);
            connected = connect_controller();
        }
    }
    return connected < 0 ? unreachable() : connected;
}

// A controller with nothing left to run ends: it unlinks its socket and
// then closes its listener, dropping connections it never accepted. Such a
// request was never read, so it is asked again, of whatever now answers.
bool controller_ended()
{
    int again = connect_controller();
    if (again >= 0)
        ::close(again);
    return again == kNoController;
}

}  // namespace

int connect_controller()
{
    sockaddr_un address;
    if (control_socket_address(address) != 0)
        return -1;

    struct stat st;
    if (::lstat(address.sun_path, &st) != 0)
        return errno == ENOENT ? kNoController : -1;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return report_error("background controller socket must be owned and private");

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || !set_control_timeouts(fd.get()))
        return -1;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno == ECONNREFUSED || errno == ENOENT ? kNoController : -1;
    if (!peer_is_self(fd.get()))
        return report_error("background controller has another owner");
    return fd.release();
}

int controller_request(Settings& settings, Session& session, ControlOperation operation, const char* executable)
{
    ControlRequest request;
    std::memset(&request, 0, sizeof request);
    request.magic = kControlMagic;
    request.operation = operation;
    std::snprintf(request.root, sizeof request.root, "%s", settings.root);

    ControlResponse response;
    std::memset(&response, 0, sizeof response);
    Exchange outcome = Exchange::unanswered;
    for (int attempt = 0; attempt < 2 && outcome == Exchange::unanswered; ++attempt) {
        int connected = reach_controller(settings, executable);
        if (connected == kNoController) {
            session = Session{0, 0, 0, -1};
            settings.runtime_dir[0] = '\0';
            return 0;
        }
        if (connected < 0)
            return -1;
        UniqueFd fd(connected);
        outcome = exchange(fd.get(), request, response);
        if (outcome == Exchange::unanswered && !controller_ended())
            break;
    }
    if (outcome != Exchange::answered)
        return protocol_failed();
    if (response.settings.root[sizeof response.settings.root - 1] != '\0' ||
        std::strcmp(response.settings.root, request.root) != 0) {
        if (response.status != 0)
            return report_error("%s", response.message);
        return report_error("background controller installation mismatch");
    }
    // The caller will use these fields as C strings.
    if (!settings_terminated(response.settings))
        return protocol_failed();

    settings = response.settings;
    session = Session{response.ssh_pid, response.ftp_pid, response.owner_pid, -1};
    session.web_pid = response.web_pid;
    if (response.status != 0)
        return report_error("%s", response.message);
    return 0;
}

int controller_status(Settings& settings, Session& session)
{
    return controller_request(settings, session, ControlOperation::op_status, nullptr);
}

int controller_start(Settings& settings, Session& session, const char* service, const char* executable)
{
    for (const ServiceOperations& row : kServiceOperations)
        if (std::strcmp(service, row.word) == 0)
            return controller_request(settings, session, row.start, executable);
    return report_error("unknown service: %s", service);
}

int controller_stop(Settings& settings, Session& session, const char* service)
{
    for (const ServiceOperations& row : kServiceOperations)
        if (std::strcmp(service, row.word) == 0)
            return controller_request(settings, session, row.stop, nullptr);
    return report_error("unknown service: %s", service);
}

}  // namespace qg
