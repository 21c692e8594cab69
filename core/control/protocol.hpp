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
    char message[512];  // last_error on failure, all zero on success; last byte 0
};

static_assert(offsetof(ControlResponse, magic) == 0);
static_assert(offsetof(ControlResponse, status) == 4);
static_assert(offsetof(ControlResponse, ssh_pid) == 8);
static_assert(offsetof(ControlResponse, ftp_pid) == 12);
static_assert(offsetof(ControlResponse, owner_pid) == 16);
static_assert(offsetof(ControlResponse, settings) == 20);
static_assert(offsetof(ControlResponse, message) == 16556);
static_assert(sizeof(ControlResponse) == 17068);

// True when every text field of a received settings image ends inside its
// width, so the record can be used as C strings.
bool settings_terminated(const Settings& settings);

}  // namespace qg
