/*
 * Looks for a zero byte in six text fields of a settings record, which the client does before
 * using a received one.
 */
#include "control/protocol.hpp"

#include <cstring>

namespace qg {

namespace {

template <std::size_t N>
bool terminated(const char (&field)[N])
{
    // The search stops after N bytes, where strlen would run on past an unterminated field.
    return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace

bool settings_terminated(const Settings& settings)
{
    return terminated(settings.root) && terminated(settings.state_dir) && terminated(settings.runtime_dir) &&
           terminated(settings.bind_address) && terminated(settings.ftp_root) && terminated(settings.ftp_user);
}

}  // namespace qg
