/*
 * Starts the browser service as a separate process. The checks come first, then the command line
 * for bin/quillgate with its web-server word is built and handed to launch_service together with
 * the address of session.web_pid. A nonzero web_pid means the service is running, so a second
 * start is refused.
 */
#include "services/services.hpp"

#include "foundation/account.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "web/access.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

int start_web(const Settings& settings, Session& session)
{
    if (session.web_pid != 0)
        return report_error("Browser service already running");
    if (probe_port(settings, settings.web_port) != 0)
        return -1;
    struct stat st;
    // lstat does not follow a link in the last part of the path, so a link to a directory fails
    // S_ISDIR.
    if (::lstat(settings.ftp_root, &st) != 0 || !S_ISDIR(st.st_mode))
        return report_error("FTP root must be an existing directory, not a symlink");

    // Run by the superuser, the server serves the files as the FTP account,
    // as the FTP server does.
    bool superuser = ::geteuid() == 0;
    if (superuser) {
        Account account;
        if (!account.find(settings.ftp_user) || account.entry().pw_uid == 0)
            return report_error("The browser service needs an existing non-root account: %s. Set ftp_user in "
                                "quillgate.conf to an existing account other than root.",
                                settings.ftp_user);
    }

    char program[kPathSize], access[kPathSize];
    if (join_path(program, settings.root, "bin/quillgate") != 0 ||
        join_path(access, settings.runtime_dir, kWebAccessSocketName) != 0)
        return -1;
    char port[16];
    std::snprintf(port, sizeof port, "%u", settings.web_port);
    char word[] = "web-server", a[] = "--address", p[] = "--port", t[] = "--top", s[] = "--access", u[] = "--user";
    // The argument list ends at its first null. Without superuser rights the slot of "--user" is
    // that null, so the account name behind it is not passed on.
    char* argv[] = {program, word, a, const_cast<char*>(settings.bind_address), p, port, t,
                    const_cast<char*>(settings.ftp_root), s, access, superuser ? u : nullptr,
                    const_cast<char*>(settings.ftp_user), nullptr};
    return launch_service(settings, &session.web_pid, argv, "web", settings.web_port);
}

}  // namespace qg
