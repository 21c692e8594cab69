#pragma once

#include "settings/settings.hpp"

namespace qg {

// Number of key lines in STATE_DIR/authorized_keys: lines whose first
// character after leading blanks is not "#" or a line end. 0 when the file
// is missing, a symbolic link, not a regular file or over 1 MiB. Reports
// nothing.
unsigned count_authorized_keys(const Settings& settings);

}  // namespace qg
