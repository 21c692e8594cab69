// One request, start to answer, with no socket in sight: the controller's
// loop and the fuzzer both drive it.
#include "control/server.hpp"

#include "foundation/report.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qg {

namespace {

bool commits(ControlOperation operation)
{
    switch (operation) {
    case ControlOperation::op_start_ssh:
    case ControlOperation::op_start_ftp:
    case ControlOperation::op_stop_ssh:
    case ControlOperation::op_stop_ftp:
    case ControlOperation::op_start_web:
    case ControlOperation::op_stop_web:
        return true;
    case ControlOperation::op_status:
        break;
    }
    return false;
}

const char* service_of(ControlOperation operation)
{
    for (const ServiceOperations& row : kServiceOperations)
        if (row.start == operation || row.stop == operation)
            return row.word;
    return "";
}

int act(Settings& settings, Session& session, ControlOperation operation, const ControllerActions& actions)
{
    switch (operation) {
    case ControlOperation::op_status:
        return actions.reload(settings, session);
    case ControlOperation::op_start_ssh:
    case ControlOperation::op_start_ftp:
    case ControlOperation::op_start_web:
        if (actions.reload(settings, session) != 0)
            return -1;
        return actions.start(settings, session, service_of(operation));
    case ControlOperation::op_stop_ssh:
    case ControlOperation::op_stop_ftp:
    case ControlOperation::op_stop_web:
        return actions.stop(session, service_of(operation));
    }
    return report_error("unknown background controller operation");
}

}  // namespace

bool decode_request(std::span<const unsigned char> bytes, ControlRequest& request)
{
    if (bytes.size() != sizeof request)
        return false;
    std::memcpy(&request, bytes.data(), sizeof request);
    // The final zero byte bounds the strcmp in handle_request. The operation isn't checked here,
    // so an unknown one still gets an error answer.
    return request.magic == kControlMagic && request.root[sizeof request.root - 1] == '\0';
}

bool handle_request(Settings& settings, Session& session, const ControlRequest& request,
                    const ControllerActions& actions, ControlResponse& response)
{
    std::memset(&response, 0, sizeof response);
    response.magic = kControlMagic;
    response.owner_pid = ::getpid();

    bool ours = std::strcmp(request.root, settings.root) == 0;
    int result = ours ? act(settings, session, request.operation, actions)
                      : report_error("background services belong to another Quillgate installation");

    response.status = result == 0 ? 0 : -1;
    response.settings = settings;
    response.ssh_pid = session.ssh_pid;
    response.ftp_pid = session.ftp_pid;
    response.web_pid = session.web_pid;
    if (response.status != 0)
        std::snprintf(response.message, sizeof response.message, "%.*s", static_cast<int>(sizeof response.message - 1),
                      last_error);
    return ours && commits(request.operation);
}

}  // namespace qg
