/*
 * Moves the caller into new namespaces; without superuser rights it adds a user namespace and maps
 * root there to the caller's old ids.
 */
#include "namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace fuzz {

namespace {

bool write_proc(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

}  // namespace

bool enter_namespaces(int kinds)
{
    // Read before unshare: in a user namespace without maps they would show as overflow ids.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0)
        return ::unshare(kinds) == 0;
    // The kernel refuses an unprivileged gid_map until setgroups is denied.
    return ::unshare(CLONE_NEWUSER | kinds) == 0 && write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace fuzz
