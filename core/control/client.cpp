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

// The exchange itself, on a connected socket.
int exchange(int fd, const ControlRequest& request, ControlResponse& response)
{
    if (!send_exact(fd, &request, sizeof request) || !receive_exact(fd, &response, sizeof response))
        return protocol_failed();
    if (response.magic != kControlMagic || response.message[sizeof response.message - 1] != '\0')
        return protocol_failed();
    return 0;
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
    int connected = connect_controller();
    if (connected == kNoController && executable == nullptr) {
        session = Session{0, 0, 0, -1};
        settings.runtime_dir[0] = '\0';
        return 0;
    }
    if (connected == kNoController) {
        if (spawn_controller(settings, executable) != 0)
            return -1;
        for (int poll = 0; poll < kSpawnPolls && connected == kNoController; ++poll) {
            timespec pause = {0, kSpawnPollNanoseconds};
            ::nanosleep(&pause, nullptr);
            connected = connect_controller();
        }
    }
    if (connected < 0)
        return unreachable();
    UniqueFd fd(connected);

    ControlRequest request;
    std::memset(&request, 0, sizeof request);
    request.magic = kControlMagic;
    request.operation = operation;
    std::snprintf(request.root, sizeof request.root, "%s", settings.root);

    ControlResponse response;
    std::memset(&response, 0, sizeof response);
    if (exchange(fd.get(), request, response) != 0)
        return -1;
    fd.reset();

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
    ControlOperation operation =
        std::strcmp(service, "ssh") == 0 ? ControlOperation::op_start_ssh : ControlOperation::op_start_ftp;
    return controller_request(settings, session, operation, executable);
}

int controller_stop(Settings& settings, Session& session, const char* service)
{
    ControlOperation operation =
        std::strcmp(service, "ssh") == 0 ? ControlOperation::op_stop_ssh : ControlOperation::op_stop_ftp;
    return controller_request(settings, session, operation, nullptr);
}

}  // namespace qg
