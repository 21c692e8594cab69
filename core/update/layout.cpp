/*
 * Provides what the update steps share: a lock that lets one of them run at a time for a user, and
 * names for trees beside the install root. The lock lasts as long as its open descriptor, so a
 * caller keeps the returned number until its work is done. A path is formed only after the root
 * has passed a check of its text and a check on disk.
 */
#include "update/layout.hpp"

#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "session/session.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

// A root whose last component is "." or ".." names a different directory
// than its siblings suggest, so "-ota-" paths formed from it would be wrong.
bool acceptable_root(std::string_view root)
{
    if (root.size() < 2 || root.front() != '/' || root.back() == '/')
        return false;
    std::string_view last = root.substr(root.rfind('/') + 1);
    return last != "." && last != "..";
}

}  // namespace

int acquire_update_lock()
{
    char dir[kUserDirSize];
    if (ensure_user_dir(dir) != 0)
        return -1;
    char path[kPathSize];
    if (join_path(path, dir, "update.lock") != 0)
        return -1;

    // O_NONBLOCK keeps the open from waiting if the name is a FIFO; the file type is then checked
    // on the open descriptor.
    UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return report_error("Cannot open update lock.");
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return report_error("Another update is already in progress.");
    // Ownership passes to the caller; closing the descriptor here would drop the lock.
    return fd.release();
}

int update_path(const char* root, char* out, const char* suffix)
{
    struct stat st;
    if (root == nullptr || !acceptable_root(root) || ::lstat(root, &st) != 0 || !S_ISDIR(st.st_mode))
        return report_error("Update installation root must be a real directory with no trailing slash.");
    // For example, root "/mnt/app" with suffix "new" gives "/mnt/app-ota-new", a sibling of the
    // root.
    int length = std::snprintf(out, kPathSize, "%s-ota-%s", root, suffix);
    if (length < 0 || static_cast<std::size_t>(length) >= kPathSize)
        return report_error("Update path is too long.");
    return 0;
}

}  // namespace qg
