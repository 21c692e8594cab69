#include "settings/settings.hpp"

#include "foundation/paths.hpp"
#include "foundation/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qg {

int save_settings(const Settings& s)
{
    if (validate_settings(s) != 0)
        return -1;

    char temporary[kPathSize];
    char final_path[kPathSize];
    if (join_path(temporary, s.root, ".quillgate.conf.XXXXXX") != 0 ||
        join_path(final_path, s.root, "quillgate.conf") != 0)
        return -1;

    int fd = ::mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return report_error("cannot create settings file: %s", std::strerror(errno));
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary);
        return report_error("cannot open settings file");
    }

    int written = std::fprintf(file,
                               "# Saved by Quillgate\nauth=%s\nftp_auth=%s\nbind_address=%s\nssh_port=%u\n"
                               "ftp_port=%u\npasv_min=%u\npasv_max=%u\nftp_user=%s\nftp_root=%s\nstate_dir=%s\n",
                               auth_name(s.auth), ftp_auth_name(s.ftp_auth), s.bind_address, s.ssh_port,
                               s.ftp_port, s.pasv_min, s.pasv_max, s.ftp_user, s.ftp_root, s.state_dir);
    bool ok = written >= 0;
    ok = std::fflush(file) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok || ::rename(temporary, final_path) != 0) {
        ::unlink(temporary);
        return report_error("could not save settings; previous settings retained");
    }
    return 0;
}

}  // namespace qg
