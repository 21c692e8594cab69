#pragma once

// The records exchanged over "control.sock": one request, one response per
// connection. Both ends are built from this core, so the layouts below (host
// byte order, 32-bit integers, no gaps) are the whole contract.

#include "settings/settings.hpp"

#include <cstddef>
#include <cstdint>

namespace qg {

// "QGG1" read as a big-endian number.
inline constexpr std::uint32_t kControlMagic = 0x51474731;

// Both ends give up on a silent peer after this long.
inline constexpr int kControlTimeoutSeconds = 8;

inline constexpr const char* kControlSocketName = "control.sock";
inline constexpr const char* kControllerLogName = "controller.log";

// The path field of a Unix socket address.
inline constexpr std::size_t kSocketPathSize = 108;

enum class ControlOperation : std::uint32_t {
    op_status = 1,
    op_start_ssh = 2,
    op_start_ftp = 3,
    op_stop_ssh = 4,
    op_stop_ftp = 5,
    op_start_web = 6,
    op_stop_web = 7,
};

// The operations that start and stop each service, by its word.
struct ServiceOperations {
    const char* word;
    ControlOperation start;
    ControlOperation stop;
};

inline constexpr ServiceOperations kServiceOperations[] = {
    {"ssh", ControlOperation::op_start_ssh, ControlOperation::op_stop_ssh},
    {"ftp", ControlOperation::op_start_ftp, ControlOperation::op_stop_ftp},
    {"web", ControlOperation::op_start_web, ControlOperation::op_stop_web},
};

struct ControlRequest {
    std::uint32_t magic;
    ControlOperation operation;  // any 32-bit value may arrive
    char root[4096];             // the client's canonical install root; last byte 0
};

static_assert(offsetof(ControlRequest, magic) == 0);
static_assert(offsetof(ControlRequest, operation) == 4);
static_assert(offsetof(ControlRequest, root) == 8);
static_assert(sizeof(ControlRequest::root) == sizeof(Settings::root));
static_assert(sizeof(ControlRequest) == 4104);

struct ControlResponse {
    std::uint32_t magic;
    std::int32_t status;  // 0 or -1
    std::int32_t ssh_pid;
    std::int32_t ftp_pid;
    std::int32_t owner_pid;
    Settings settings;  // the controller's whole record
    // last_error on failure, all zero on success; last byte 0. It was 512
    // bytes: a controller of a version before the browser service leaves
    // web_pid 0, and a client of that version finds the 0 it checks for in
    // web_pid's last byte (a pid stays below 2^22).
    char message[508];
    std::int32_t web_pid;
};

static_assert(offsetof(ControlResponse, magic) == 0);
static_assert(offsetof(ControlResponse, status) == 4);
static_assert(offsetof(ControlResponse, ssh_pid) == 8);
static_assert(offsetof(ControlResponse, ftp_pid) == 12);
static_assert(offsetof(ControlResponse, owner_pid) == 16);
static_assert(offsetof(ControlResponse, settings) == 20);
static_assert(offsetof(ControlResponse, message) == 16556);
static_assert(offsetof(ControlResponse, web_pid) == 17064);
static_assert(sizeof(ControlResponse) == 17068);

// True when every text field of a received settings image ends inside its
// width, so the record can be used as C strings.
bool settings_terminated(const Settings& settings);

}  // namespace qg
