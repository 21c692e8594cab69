// The background controller's command words: one runs it, three talk to it.
#include "commands.hpp"

#include "control/client.hpp"
#include "control/server.hpp"
#include "foundation/paths.hpp"
#include "services/service_table.hpp"
#include "session/session.hpp"

#include <cstdio>
#include <cstring>

namespace qg::cli {

namespace {

bool is_service(const char* operand) { return services_named(operand, false) != 0; }

}  // namespace

int run_background_controller(Settings& settings, const char*)
{
    // The controller's own result is the exit status, unchanged.
    return run_controller(settings);
}

int run_background_status(Settings& settings, const char*)
{
    Session session;
    if (controller_status(settings, session) != 0)
        return kExitFailure;
    std::printf("ssh=%ld ftp=%ld web=%ld owner=%ld runtime=%s\n", static_cast<long>(session.ssh_pid),
                static_cast<long>(session.ftp_pid), static_cast<long>(session.web_pid),
                static_cast<long>(session.owner_pid), settings.runtime_dir);
    return kExitOk;
}

int run_background_start(Settings& settings, const char* operand)
{
    // Checked first, so that a wrong word ends as a usage error before the controller is
    // contacted.
    if (!is_service(operand))
        return kExitUsage;
    // The program that becomes the controller when none answers.
    char executable[kPathSize];
    // The path comes from the configured root, not from the program now running.
    if (join_path(executable, settings.root, "bin/quillgate") != 0)
        return kExitFailure;
    Session session;
    return exit_status(controller_start(settings, session, operand, executable));
}

int run_background_stop(Settings& settings, const char* operand)
{
    std::uint32_t services = services_named(operand, true);
    if (services == 0)
        return kExitUsage;
    Session session;
    for (std::size_t row = 0; row < kServices.size(); ++row)
        if ((services & (1U << row)) != 0 && controller_stop(settings, session, kServices[row].word) != 0)
            return kExitFailure;
    return kExitOk;
}

}  // namespace qg::cli
