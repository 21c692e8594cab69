/*
 * Spells out the expected vsftpd.conf as a function of a few values, so that a test can compare a
 * generated file with it as one string. Two flags drive the choices: superuser turns on
 * chroot_local_user and seccomp_sandbox and turns off run_as_launching_user and one_process_model,
 * while anonymous selects anonymous or local logins, never both.
 */
#pragma once

#include <string>

namespace qgtest {

struct FtpConfigValues {
    bool superuser = false;
    bool anonymous = false;
    // ftp_root serves both local_root and anon_root, and ftp_user both ftp_username and
    // nopriv_user. session_dir must have no trailing slash, since "/empty" and "/ftp-users" are
    // appended to it.
    std::string bind_address, ftp_root, ftp_user, session_dir;
    unsigned ftp_port = 0, pasv_min = 0, pasv_max = 0;
};

// The vsftpd.conf the FTP service writes for these values, byte for byte.
inline std::string expected_ftp_config(const FtpConfigValues& v)
{
    // Returning std::string rather than a literal lets the results be joined with +.
    auto yes = [](bool on) { return std::string(on ? "YES" : "NO"); };
    return "listen=YES\nbackground=NO\nlisten_address=" + v.bind_address + "\nlisten_port=" +
           std::to_string(v.ftp_port) + "\n" +                                            //
           "anonymous_enable=" + yes(v.anonymous) + "\nlocal_enable=" + yes(!v.anonymous) + "\n" +  //
           "write_enable=YES\nno_anon_password=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
           "anon_other_write_enable=YES\nanon_world_readable_only=NO\nanon_umask=022\n"
           "chroot_local_user=" + yes(v.superuser) + "\nallow_writeable_chroot=YES\nlocal_root=" + v.ftp_root +
           "\nrun_as_launching_user=" + yes(!v.superuser) + "\none_process_model=" + yes(!v.superuser) + "\n" +
           "ftp_username=" + v.ftp_user + "\nanon_root=" + v.ftp_root + "\nnopriv_user=" + v.ftp_user +
           "\nsecure_chroot_dir=" + v.session_dir + "/empty\n" +
           "userlist_enable=YES\nuserlist_deny=NO\nuserlist_file=" + v.session_dir + "/ftp-users\ncheck_shell=NO\n" +
           "pasv_enable=YES\nport_enable=NO\npasv_min_port=" + std::to_string(v.pasv_min) +
           "\npasv_max_port=" + std::to_string(v.pasv_max) + "\n" +
           "max_clients=3\nmax_per_ip=2\nidle_session_timeout=300\nlocal_umask=022\nsession_support=NO\n"
           "xferlog_enable=NO\nseccomp_sandbox=" + yes(v.superuser) + "\n";
}

}  // namespace qgtest
