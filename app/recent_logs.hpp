#pragma once

// The end of what the background controller and the servers of the newest
// session logged. Those logs live under /tmp, where a reader's owner cannot
// look; the diagnostics file carries them into the app folder.

#include "settings/settings.hpp"

#include <cstdio>

namespace qg {

// "Log PATH, last lines:" and at most the last 20 lines of controller.log,
// then of ssh.log and ftp.log of the newest session directory; "Log PATH:
// none" for a log that is not there. Write errors are the caller's to see.
void write_recent_logs(std::FILE* out);

}  // namespace qg
