/*
 * Turns setting enums into the words save_settings writes; they must match the word tables
 * load_settings reads, or a saved file would be refused.
 */
#include "settings/settings.hpp"

namespace qg {

const char* auth_name(SshAuth auth)
{
    switch (auth) {
    case SshAuth::key: return "key";
    case SshAuth::password: return "password";
    case SshAuth::both: return "both";
    }
    return "invalid";
}

const char* ftp_auth_name(FtpAuth auth)
{
    return auth == FtpAuth::anonymous ? "anonymous" : "password";
}

const char* library_refresh_name(LibraryRefresh mode)
{
    return mode == LibraryRefresh::manual ? "manual" : "auto";
}

}  // namespace qg
