/*
 * Fills an Account from the passwd entry of the real user id, with fallbacks for a missing home or
 * shell.
 */
#include "account.hpp"

#include "diag.hpp"

#include <pwd.h>
#include <unistd.h>

namespace qg::ssh {

int current_account(Account& account)
{
    uid_t uid = ::getuid();
    passwd* entry = ::getpwuid(uid);
    if (entry == nullptr)
        return complain("user id %lu has no account entry", static_cast<unsigned long>(uid));
    // The assignments copy the strings, since a later getpwuid call may overwrite its static
    // entry.
    account.name = entry->pw_name;
    account.home = entry->pw_dir != nullptr && entry->pw_dir[0] != '\0' ? entry->pw_dir : "/";
    account.shell = entry->pw_shell != nullptr && entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh";
    account.uid = uid;
    account.gid = entry->pw_gid;
    return 0;
}

}  // namespace qg::ssh
