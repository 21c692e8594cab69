// Command words that run one operation of the core on the installation
// and map its result to the exit status.
#include "commands.hpp"

#include "control/client.hpp"
#include "credentials/host_key.hpp"
#include "diagnostics/doctor.hpp"
#include "session/session.hpp"
#include "update/install.hpp"

#include <cstdio>
#include <cstring>

namespace qg::cli {

int run_update_install(Settings& settings, const char*) { return exit_status(install_update(settings)); }

int run_update_rollback(Settings& settings, const char*) { return exit_status(rollback_update(settings)); }

int run_doctor(Settings& settings, const char*)
{
    // The running session's folder holds the name it announces, whoever
    // owns it (the background controller, or serve, which answers no
    // requests); the report is of the settings on storage all the same.
    static Settings live;
    live = settings;
    Session session{0, 0, 0, -1};
    if (controller_status(live, session) == 0 && live.runtime_dir[0] != '\0')
        std::memcpy(settings.runtime_dir, live.runtime_dir, sizeof settings.runtime_dir);
    else
        running_session_dir(settings.runtime_dir);
    return exit_status(write_doctor_report(settings, stdout));
}

int run_fingerprint(Settings& settings, const char*) { return exit_status(print_fingerprint(settings)); }

}  // namespace qg::cli
