#include "support/quillgate.hpp"

#include <pwd.h>
#include <unistd.h>

namespace qgtest {

std::string current_account()
{
    passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

}  // namespace qgtest
