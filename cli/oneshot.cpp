// Command words that run one operation of the core on the installation
// and map its result to the exit status.
#include "commands.hpp"

#include "credentials/host_key.hpp"
#include "diagnostics/doctor.hpp"
#include "update/install.hpp"

#include <cstdio>

namespace qg::cli {

int run_update_install(Settings& settings, const char*) { return exit_status(install_update(settings)); }

int run_update_rollback(Settings& settings, const char*) { return exit_status(rollback_update(settings)); }

int run_doctor(Settings& settings, const char*) { return exit_status(write_doctor_report(settings, stdout)); }

int run_fingerprint(Settings& settings, const char*) { return exit_status(print_fingerprint(settings)); }

}  // namespace qg::cli
