/*
 * Prepares one vsftpd run and hands it to launch_service. start_ftp checks the account, the port
 * and the FTP root, and fills the session directory with the password verifier if one is needed,
 * an empty directory, the user list and the config that names the last two. Whether the caller is
 * root decides how the server separates its sessions, and ftp_auth decides who may log in. A
 * failed step ends the start before launch_service is reached.
 */
#include "services/services.hpp"

#include "foundation/account.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

int check_account(const Settings& settings, uid_t euid)
{
    Account account;
    // Judged by uid, so another name for uid 0 is refused as well.
    if (!account.find(settings.ftp_user) || account.entry().pw_uid == 0)
        return report_error("FTP requires an existing non-root account: %s. Set ftp_user in quillgate.conf to an "
                            "existing account other than root.",
                            settings.ftp_user);
    // Only root can switch to another account: uid 1000 passes with an account of uid 1000 and is
    // refused with one of uid 1001.
    if (euid != 0 && euid != account.entry().pw_uid)
        return report_error("FTP must use the launching account; set ftp_user=current");
    return 0;
}

// Opens path for writing; the text goes in with one formatted write and
// write errors surface at the close.
int write_text_file(const char* path, const char* text, const char* open_failure, const char* close_failure)
{
    UniqueFile file(std::fopen(path, "we"));
    if (!file)
        return report_error("%s", open_failure);
    std::fputs(text, file.get());
    // release() comes first, so that the stream is not closed a second time when file goes out of
    // scope.
    if (std::fclose(file.release()) != 0)
        return report_error("%s", close_failure);
    return 0;
}

// The list names who may log in, because write_config sets userlist_deny=NO; anonymous mode lists
// both names an anonymous client can give.
int write_user_list(const Settings& settings, const char* path)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s\n",
                  settings.ftp_auth == FtpAuth::anonymous ? "anonymous\nftp" : settings.ftp_user);
    return write_text_file(path, text, "cannot write FTP user list", "cannot save FTP user list");
}

int write_config(const Settings& settings, const char* path, const char* users, const char* empty, bool superuser)
{
    bool anonymous = settings.ftp_auth == FtpAuth::anonymous;
    UniqueFile file(std::fopen(path, "we"));
    if (!file)
        return report_error("cannot write FTP config");
    std::FILE* out = file.get();
    // background=NO keeps the server the direct child that supervise waits for; a server that
    // detached would look like one that ended.
    std::fprintf(out, "listen=YES\nbackground=NO\nlisten_address=%s\nlisten_port=%u\n", settings.bind_address,
                 settings.ftp_port);
    std::fprintf(out, "anonymous_enable=%s\nlocal_enable=%s\n", anonymous ? "YES" : "NO", anonymous ? "NO" : "YES");
    std::fputs("write_enable=YES\nno_anon_password=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
               "anon_other_write_enable=YES\nanon_world_readable_only=NO\nanon_umask=022\n",
               out);
    // chroot needs root. Euid 0 gives chroot_local_user=YES, run_as_launching_user=NO and
    // one_process_model=NO; euid 1000 gives NO, YES and YES.
    std::fprintf(out, "chroot_local_user=%s\nallow_writeable_chroot=YES\nlocal_root=%s\nrun_as_launching_user=%s\n"
                      "one_process_model=%s\n",
                 superuser ? "YES" : "NO", settings.ftp_root, superuser ? "NO" : "YES", superuser ? "NO" : "YES");
    std::fprintf(out, "ftp_username=%s\nanon_root=%s\nnopriv_user=%s\nsecure_chroot_dir=%s\n", settings.ftp_user,
                 settings.ftp_root, settings.ftp_user, empty);
    std::fprintf(out, "userlist_enable=YES\nuserlist_deny=NO\nuserlist_file=%s\ncheck_shell=NO\n", users);
    // Passive transfers only: the client opens each data connection, to a port from pasv_min to
    // pasv_max.
    std::fprintf(out, "pasv_enable=YES\nport_enable=NO\npasv_min_port=%u\npasv_max_port=%u\n", settings.pasv_min,
                 settings.pasv_max);
    std::fprintf(out, "max_clients=3\nmax_per_ip=2\nidle_session_timeout=300\nlocal_umask=022\nsession_support=NO\n"
                      "xferlog_enable=NO\nseccomp_sandbox=%s\n",
                 superuser ? "YES" : "NO");
    if (std::fclose(file.release()) != 0)
        return report_error("cannot save FTP config");
    return 0;
}

}  // namespace

int start_ftp(const Settings& settings, Session& session)
{
    if (session.ftp_pid != 0)
        return report_error("FTP already running");
    uid_t euid = ::geteuid();
    // Both checks come before anything is written, so a start refused here leaves the session
    // directory as it was.
    if (check_account(settings, euid) != 0 || probe_port(settings, settings.ftp_port) != 0)
        return -1;

    char server[kPathSize], config[kPathSize], users[kPathSize], empty[kPathSize];
    if (join_path(server, settings.root, "bin/vsftpd") != 0 ||
        join_path(config, settings.runtime_dir, "vsftpd.conf") != 0 ||
        join_path(users, settings.runtime_dir, "ftp-users") != 0 ||
        join_path(empty, settings.runtime_dir, "empty") != 0)
        return -1;

    // The session copy's name must match the one launch_service puts in QUILLGATE_PASSWORD_FILE
    // for "ftp"; end_session removes the copy.
    if (settings.ftp_auth == FtpAuth::password) {
        char state_verifier[kPathSize], session_verifier[kPathSize];
        if (join_path(state_verifier, settings.state_dir, "ftp-password.hash") != 0 ||
            join_path(session_verifier, settings.runtime_dir, "ftp-password.hash") != 0 ||
            copy_small_file(state_verifier, session_verifier, true) != 0)
            return -1;
    }

    struct stat st;
    // lstat looks at the entry itself, so a link to a directory fails S_ISDIR.
    if (::lstat(settings.ftp_root, &st) != 0 || !S_ISDIR(st.st_mode))
        return report_error("FTP root must be an existing directory, not a symlink");
    if (ensure_private_dir(empty) != 0 || write_user_list(settings, users) != 0 ||
        write_config(settings, config, users, empty, euid == 0) != 0)
        return -1;

    char* argv[] = {server, config, nullptr};
    return launch_service(settings, &session.ftp_pid, argv, "ftp", settings.ftp_port);
}

}  // namespace qg
