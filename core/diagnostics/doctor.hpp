#pragma once

#include "settings/settings.hpp"

#include <cstdio>

namespace qg {

// Writes the doctor report for settings to out: account, storage, network,
// the package's server programs, the effective settings and the mounts of
// interest. -1 ("path too long") when a program path does not fit; the
// report then ends there. Write errors on out are ignored.
int write_doctor_report(const Settings& settings, std::FILE* out);

// The same with the mount table read from mounts instead of "/proc/mounts".
int write_doctor_report(const Settings& settings, std::FILE* out, const char* mounts);

}  // namespace qg
