/*
 * Looks up an account by number or name with the reentrant calls, keeping the result in the
 * object.
 */
#include "foundation/account.hpp"

#include <unistd.h>

namespace qg {

namespace {

std::size_t buffer_size()
{
    long wanted = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit.
    return wanted > 0 ? static_cast<std::size_t>(wanted) : 16384;
}

}  // namespace

bool Account::find(uid_t uid)
{
    // The texts of entry_ lie in buffer_, so another find invalidates pointers taken from entry()
    // before.
    buffer_.resize(buffer_size());
    passwd* found = nullptr;
    return ::getpwuid_r(uid, &entry_, buffer_.data(), buffer_.size(), &found) == 0 && found != nullptr;
}

bool Account::find(const char* name)
{
    buffer_.resize(buffer_size());
    passwd* found = nullptr;
    return ::getpwnam_r(name, &entry_, buffer_.data(), buffer_.size(), &found) == 0 && found != nullptr;
}

}  // namespace qg
