#pragma once

#include <cstdint>
#include <string>

namespace qg::ftp {

// The server's configuration: vsftpd's option names and meanings, with
// vsftpd's defaults for options the file leaves out.
struct Config {
    bool listen = false;
    bool background = false;
    std::string listen_address = "0.0.0.0";
    std::uint32_t listen_port = 21;

    bool anonymous_enable = false;
    bool local_enable = false;
    bool write_enable = false;
    bool no_anon_password = false;
    bool anon_upload_enable = false;
    bool anon_mkdir_write_enable = false;
    bool anon_other_write_enable = false;
    bool anon_world_readable_only = true;
    std::uint32_t anon_umask = 077;
    std::uint32_t local_umask = 077;

    bool chroot_local_user = false;
    bool allow_writeable_chroot = false;
    std::string local_root;  // empty: the account's home directory
    bool run_as_launching_user = false;

    std::string ftp_username = "ftp";
    std::string anon_root;  // empty: the anonymous account's home directory
    std::string nopriv_user = "nobody";
    std::string secure_chroot_dir = "/usr/share/empty";

    bool userlist_enable = false;
    bool userlist_deny = true;
    std::string userlist_file = "/etc/vsftpd.user_list";
    bool check_shell = true;

    bool pasv_enable = true;
    bool port_enable = false;  // active mode is not offered at all
    std::uint32_t pasv_min_port = 0;  // 0: any port the kernel picks
    std::uint32_t pasv_max_port = 0;

    std::uint32_t max_clients = 0;  // 0: unlimited
    std::uint32_t max_per_ip = 0;
    std::uint32_t idle_session_timeout = 300;  // seconds; 0: never
    bool session_support = false;
    bool xferlog_enable = false;
    bool seccomp_sandbox = false;
};

// Reads the file at path. Every line is "key=value" or a comment ("#") or
// blank; an unknown key, a repeated key, a malformed value or a value this
// server cannot honour is reported with its line number.
int load_config(const char* path, Config& config);

}  // namespace qg::ftp
