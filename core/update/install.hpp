#pragma once

#include "settings/settings.hpp"

namespace qg {

// update-install: merges the staged update with the installation's data
// (settings, state, logs) into a new tree and switches it in by two
// renames; the replaced installation is kept as ROOT-ota-old.
int install_update(Settings& settings);

// update-rollback: while the installed version is on its first run, puts
// the previous installation's programs back, keeping the current data; the
// replaced installation is kept as ROOT-ota-failed.
int rollback_update(Settings& settings);

}  // namespace qg
