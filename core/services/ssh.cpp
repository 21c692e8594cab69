/*
 * Prepares one dropbear run and hands it to launch_service. The host key lives in the state
 * directory and is kept between starts, so that clients go on seeing the same server identity. A
 * start copies it, and the credentials the auth mode calls for, into the session directory, whose
 * paths the server is given. The order matters: the state directory must exist before the key, and
 * the key before its copy. A failed step ends the start before a server is launched.
 */
#include "services/services.hpp"

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

int prepare_state_dir(const char* state_dir)
{
    struct stat st;
    if (lstat_last_component(state_dir, &st) != 0) {
        if (errno == ENOENT && ::mkdir(state_dir, 0700) == 0)
            return 0;
        return report_error("create state directory: %s", std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode))
        return report_error("state directory must not be a symlink");
    return 0;
}

// Makes the persistent host key with the key tool on first use. The tool
// writes into the session directory; the state copy is created
// exclusively, so a key that appeared meanwhile is never overwritten.
int create_host_key(const Settings& settings, const char* state_key, const char* keytool)
{
    char temporary[kPathSize];
    if (join_path(temporary, settings.runtime_dir, "new_host_ed25519") != 0)
        return -1;
    char type_flag[] = "-t", type[] = "ed25519", file_flag[] = "-f";
    char* argv[] = {const_cast<char*>(keytool), type_flag, type, file_flag, temporary, nullptr};
    if (run_child(argv) != 0)
        return -1;

    UniqueFd created(::open(state_key, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created) {
        // unlink may change errno, so it is kept for the report.
        int error = errno;
        ::unlink(temporary);
        return report_error("create host key: %s", std::strerror(error));
    }
    created.reset();
    // On failure the new state key is removed as well: ensure_host_key takes any existing entry
    // for a finished key and would accept an empty or partial one at the next start.
    if (copy_small_file(temporary, state_key, true) != 0) {
        ::unlink(temporary);
        ::unlink(state_key);
        return -1;
    }
    ::unlink(temporary);
    return 0;
}

int ensure_host_key(const Settings& settings, const char* state_key, const char* keytool)
{
    struct stat st;
    if (::lstat(state_key, &st) == 0)
        return 0;
    // Only a missing key leads to a new one; any other error stops here, so a key that cannot be
    // examined is not replaced.
    if (errno != ENOENT)
        return report_error("stat host key: %s", std::strerror(errno));
    return create_host_key(settings, state_key, keytool);
}

// Truncates an earlier copy, so that keys from a previous start in this session do not stay in the
// list.
int create_empty_file(const char* path)
{
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return report_error("cannot create empty authorized_keys");
    return 0;
}

}  // namespace

int start_ssh(const Settings& settings, Session& session)
{
    if (session.ssh_pid != 0)
        return report_error("SSH already running");
    if (probe_port(settings, settings.ssh_port) != 0)
        return -1;

    char state_key[kPathSize], keytool[kPathSize];
    if (join_path(state_key, settings.state_dir, "host_ed25519") != 0 ||
        join_path(keytool, settings.root, "bin/dropbearkey") != 0)
        return -1;
    if (prepare_state_dir(settings.state_dir) != 0 || ensure_host_key(settings, state_key, keytool) != 0)
        return -1;

    char server[kPathSize], session_key[kPathSize], session_keys[kPathSize], pid_file[kPathSize];
    if (join_path(session_key, settings.runtime_dir, "host_ed25519") != 0 ||
        copy_small_file(state_key, session_key, true) != 0)
        return -1;
    if (join_path(server, settings.root, "bin/dropbear") != 0 ||
        join_path(session_keys, settings.runtime_dir, "authorized_keys") != 0 ||
        join_path(pid_file, settings.runtime_dir, "dropbear.pid") != 0)
        return -1;

    // The mode decides two files: password gives an empty key list and the verifier, key gives the
    // key list alone, and any other mode gives the key list and the verifier.
    if (settings.auth == SshAuth::password) {
        if (create_empty_file(session_keys) != 0)
            return -1;
    } else {
        char state_keys[kPathSize];
        if (join_path(state_keys, settings.state_dir, "authorized_keys") != 0 ||
            copy_small_file(state_keys, session_keys, true) != 0)
            return -1;
    }
    if (settings.auth != SshAuth::key) {
        char state_verifier[kPathSize], session_verifier[kPathSize];
        if (join_path(state_verifier, settings.state_dir, "password.hash") != 0 ||
            join_path(session_verifier, settings.runtime_dir, "password.hash") != 0 ||
            copy_small_file(state_verifier, session_verifier, true) != 0)
            return -1;
    }

    char listen[96];
    std::snprintf(listen, sizeof listen, "%s:%u", settings.bind_address, settings.ssh_port);
    // -F keeps dropbear in the foreground as the child supervise waits for, and -E sends its
    // messages to standard error, which is the log. -T 3 limits login attempts per connection, -I
    // 900 drops connections idle for 15 minutes, and -j and -k turn off local and remote port
    // forwarding.
    char f[] = "-F", e[] = "-E", p[] = "-p", r[] = "-r", d[] = "-D", pf[] = "-P", t[] = "-T", three[] = "3",
         i[] = "-I", idle[] = "900", j[] = "-j", k[] = "-k", s[] = "-s";
    // Key-only mode adds -s, which turns off password logins; otherwise the null in its place ends
    // the list there.
    char* argv[] = {server, f, e, p, listen, r, session_key, d, const_cast<char*>(settings.runtime_dir), pf,
                    pid_file, t, three, i, idle, j, k, settings.auth == SshAuth::key ? s : nullptr, nullptr};
    return launch_service(settings, &session.ssh_pid, argv, "ssh", settings.ssh_port);
}

}  // namespace qg
