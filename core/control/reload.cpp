#include "control/server.hpp"

#include "services/service_table.hpp"

#include <cstring>

namespace qg {

namespace {

template <std::size_t N>
void keep(char (&fresh)[N], const char (&current)[N])
{
    std::memcpy(fresh, current, N);
}

}  // namespace

int reload_settings(Settings& settings, const Session& session)
{
    Settings fresh;
    if (load_settings(fresh, settings.root) != 0)
        return -1;

    keep(fresh.runtime_dir, settings.runtime_dir);
    // A running service keeps what it was started with; the listen address
    // and the credential folder are shared by all.
    if (any_service_running(session)) {
        keep(fresh.bind_address, settings.bind_address);
        keep(fresh.state_dir, settings.state_dir);
    }
    if (session.ssh_pid != 0) {
        fresh.ssh_port = settings.ssh_port;
        fresh.auth = settings.auth;
    }
    if (session.ftp_pid != 0) {
        fresh.ftp_port = settings.ftp_port;
        fresh.pasv_min = settings.pasv_min;
        fresh.pasv_max = settings.pasv_max;
        fresh.ftp_auth = settings.ftp_auth;
        keep(fresh.ftp_root, settings.ftp_root);
        keep(fresh.ftp_user, settings.ftp_user);
    }
    // The browser service serves the FTP starting folder, as its account.
    if (session.web_pid != 0) {
        fresh.web_port = settings.web_port;
        keep(fresh.ftp_root, settings.ftp_root);
        keep(fresh.ftp_user, settings.ftp_user);
    }
    if (validate_settings(fresh) != 0)
        return -1;
    settings = fresh;
    return 0;
}

}  // namespace qg
