/*
 * Looks up accounts in the password database by effective user id or by name.
 */
#include "support/quillgate.hpp"

#include <pwd.h>
#include <unistd.h>

namespace qgtest {

std::string current_account()
{
    passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

// Null when neither account exists. The entry lies in getpwnam's static storage, which a later
// lookup may overwrite.
struct passwd* unprivileged_account()
{
    struct passwd* account = ::getpwnam("quillgate-test");
    return account != nullptr ? account : ::getpwnam("nobody");
}

}  // namespace qgtest
