// The background controller's command words: one runs it, three talk to it.
#include "commands.hpp"

#include "control/client.hpp"
#include "control/server.hpp"
#include "foundation/paths.hpp"
#include "session/session.hpp"

#include <cstdio>
#include <cstring>

namespace qg::cli {

namespace {

// Whole words in lower case only: "SSH" is refused, and so is "both", which run_background_stop
// handles itself.
bool is_service(const char* operand) { return std::strcmp(operand, "ssh") == 0 || std::strcmp(operand, "ftp") == 0; }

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
    // The casts make the arguments fit %ld whatever integer type the pids have. A failed query has
    // returned above, so nothing is printed for it.
    std::printf("ssh=%ld ftp=%ld owner=%ld runtime=%s\n", static_cast<long>(session.ssh_pid),
                static_cast<long>(session.ftp_pid), static_cast<long>(session.owner_pid), settings.runtime_dir);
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
    bool both = std::strcmp(operand, "both") == 0;
    if (!both && !is_service(operand))
        return kExitUsage;
    Session session;
    // With "both", ssh is stopped first, and a failure there returns without trying ftp. With
    // "ftp" alone this block is skipped.
    if (both || std::strcmp(operand, "ssh") == 0) {
        if (controller_stop(settings, session, "ssh") != 0)
            return kExitFailure;
    }
    if (both || std::strcmp(operand, "ftp") == 0)
        return exit_status(controller_stop(settings, session, "ftp"));
    // Reached for "ssh" alone, once its stop has succeeded.
    return kExitOk;
}

}  // namespace qg::cli
