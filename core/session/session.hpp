#pragma once

#include "foundation/paths.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <cstdint>

namespace qg {

// The services one process owns. A service runs exactly while its pid (of
// its supervising child) is not 0.
struct Session {
    std::int32_t ssh_pid;
    std::int32_t ftp_pid;
    std::int32_t owner_pid;  // the controller, in answers only
    std::int32_t lock_fd;    // -1 while the lock is not held
    // The session's own, never in answers: the announcer of ssh and ftp (0
    // when none runs) and what it was last asked to announce.
    std::int32_t mdns_pid = 0;
    std::int32_t mdns_services = 0;  // kAnnounceSsh | kAnnounceFtp | kAnnounceWeb
    std::int32_t web_pid = 0;
};

static_assert(sizeof(Session) == 28);

inline constexpr std::int32_t kAnnounceSsh = 1;
inline constexpr std::int32_t kAnnounceFtp = 2;
inline constexpr std::int32_t kAnnounceWeb = 4;

inline constexpr std::size_t kUserDirSize = 128;

// How many ended sessions keep their folders (and logs) when a new one opens.
inline constexpr std::size_t kKeptEndedSessions = 8;

// In the session folder while the mDNS announcer runs: the host name in
// force, "quillgate-XXXX.local\n" (a collision may have added a suffix).
inline constexpr char kMdnsNameFile[] = "mdns-name";
// In the session folder while the announcer runs: the services it is to
// announce, one word of its service options a line; replaced when they
// change.
inline constexpr char kMdnsServicesFile[] = "mdns-services";

// Formats "/tmp/quillgate-EUID" into dir.
void format_user_dir(char (&dir)[kUserDirSize]);
// Formats "/tmp/quillgate-EUID" into dir and makes sure it is a private
// directory of the effective user.
int ensure_user_dir(char (&dir)[kUserDirSize]);

// The session folder created or written to last: the running session's
// while one runs, otherwise the one that ended last. False when none is
// there.
bool newest_session_dir(char (&path)[kPathSize]);

// The folder of the session that some owner (serve, the background
// controller) holds now; false when none runs.
bool running_session_dir(char (&path)[kPathSize]);

// Takes the per-user session lock, creates a fresh private session
// directory into settings.runtime_dir, removes the folders of all but the
// newest kKeptEndedSessions ended sessions and becomes a child subreaper.
int open_session(Settings& settings, Session& session);

}  // namespace qg
