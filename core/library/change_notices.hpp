#pragma once

// How the servers tell the session owner that a client changed the reader's
// storage, so that the owner can refresh the firmware's library: one
// datagram a change, the path of what changed, on a socket in the session
// folder. A server never waits for it: a full queue drops the notice, and
// the owner, who has not read the queue yet, still learns of the change
// from the notices queued before it.

#include "foundation/unique_fd.hpp"
#include "settings/settings.hpp"

#include <string_view>

namespace qg {

inline constexpr char kChangesSocketName[] = "changes.sock";
// Set for the servers: the path of the owner's socket.
inline constexpr char kChangesVariable[] = "QUILLGATE_CHANGES";
// Where the firmware's library looks for books, a FAT file system.
inline constexpr char kReaderStorage[] = "/mnt/ext1";

// The owner's end in settings.runtime_dir: a datagram socket, non-blocking
// and close-on-exec, that only the owner's account may send to. -1 after a
// report.
int open_change_receiver(const Settings& settings, UniqueFd& out);

// True when a change of path (absolute, as the server reached it) may show
// in the firmware's library: below the reader's storage, but neither a name
// starting with a dot (a partial upload) nor inside the installation, its
// "-ota-" siblings or the state folder. The storage is FAT, so those are
// recognised however a client spelled the path.
bool changes_library(const Settings& settings, std::string_view path);

}  // namespace qg
