#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qg {

enum class SshAuth : std::uint32_t { key = 0, password = 1, both = 2 };
enum class FtpAuth : std::uint32_t { password = 0, anonymous = 1 };
// Whether the session refreshes the reader's library by itself once the
// servers have changed its storage, or only when the owner asks.
enum class LibraryRefresh : std::uint32_t { automatic = 0, manual = 1 };

// Sent whole between the background controller and its clients, so the
// layout below is a wire format: no gaps, native byte order.
struct Settings {
    char root[4096];
    char state_dir[4096];
    char runtime_dir[4096];
    // Dotted IPv4 text takes at most 16 bytes: the last 12 of what used to
    // be a 64-byte field hold web_port, library_refresh and mdns, so nothing
    // else moved. A controller of a version before them sends zeros there.
    char bind_address[52];
    std::uint32_t web_port;  // the browser service's; 0 from an older controller
    LibraryRefresh library_refresh;
    std::uint32_t mdns;  // 1: announce the running servers on the local network
    char ftp_root[4096];
    char ftp_user[64];
    std::uint32_t ssh_port;
    std::uint32_t ftp_port;
    std::uint32_t pasv_min;
    std::uint32_t pasv_max;
    SshAuth auth;
    FtpAuth ftp_auth;
};

static_assert(offsetof(Settings, root) == 0);
static_assert(offsetof(Settings, state_dir) == 4096);
static_assert(offsetof(Settings, runtime_dir) == 8192);
static_assert(offsetof(Settings, bind_address) == 12288);
static_assert(offsetof(Settings, web_port) == 12340);
static_assert(offsetof(Settings, library_refresh) == 12344);
static_assert(offsetof(Settings, mdns) == 12348);
static_assert(offsetof(Settings, ftp_root) == 12352);
static_assert(offsetof(Settings, ftp_user) == 16448);
static_assert(offsetof(Settings, ssh_port) == 16512);
static_assert(offsetof(Settings, ftp_port) == 16516);
static_assert(offsetof(Settings, pasv_min) == 16520);
static_assert(offsetof(Settings, pasv_max) == 16524);
static_assert(offsetof(Settings, auth) == 16528);
static_assert(offsetof(Settings, ftp_auth) == 16532);
static_assert(sizeof(Settings) == 16536);

inline constexpr std::uint32_t kDefaultWebPort = 8080;

// Fills settings from scratch: defaults, then "quillgate.conf" in root, or
// "quillgate.conf.default" when that is missing.
int load_settings(Settings& settings, const char* root);
// How load_settings reports a line it refuses; the application reads the
// number back to show the line itself.
inline constexpr char kRefusedSettingsLine[] = "invalid or duplicate config setting on line %u";
// text without the blanks (space, TAB, line feed, VT, FF, CR) around it, as
// load_settings reads every key and value.
std::string_view strip_blanks(std::string_view text);
int validate_settings(const Settings& settings);
// Replaces "quillgate.conf" in settings.root atomically.
int save_settings(const Settings& settings);

// Dotted IPv4 text as the standard conversion accepts it.
bool valid_ipv4(const char* text);
// Dotted IPv4 text in 127.0.0.0/8: nothing beyond this machine reaches it.
bool loopback_ipv4(const char* text);

const char* auth_name(SshAuth auth);
const char* ftp_auth_name(FtpAuth auth);
const char* library_refresh_name(LibraryRefresh mode);

}  // namespace qg
