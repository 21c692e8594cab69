#pragma once

#include "settings/settings.hpp"

#include <cstdio>

namespace qg {

// For each server of the session folder of settings (the running one, as
// the caller found it) that keeps a login record: its last login and its
// refusals, newest first, one line each, with the reason in the owner's
// words and the offered key's fingerprint. Nothing without a folder.
void write_login_report(const Settings& settings, std::FILE* out);

}  // namespace qg
