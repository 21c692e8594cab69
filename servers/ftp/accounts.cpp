/*
 * Decides who may log in and turns a session's process into that account. prepare_server() runs
 * first and gathers what the later steps only read: the user list, the shells, the accounts for
 * unprivileged and anonymous work, and the anonymous root. check_login() then matches one attempt
 * against them and fills in a Login or a reason for the refusal, without changing the process.
 * enter_account() does change it, for good: it confines the process, gives up its rights and
 * installs the filter. Whether the server started as the superuser steers all three.
 */
#include "server.hpp"

#include "bounded_log.hpp"
#include "installation.hpp"

#include "credentials/verifier.hpp"
#include "foundation/report.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qg::ftp {

namespace {

Account account_from(const struct passwd& pw)
{
    return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir, pw.pw_shell ? pw.pw_shell : ""};
}

int lookup_account(const std::string& name, Account& out)
{
    struct passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr)
        return -1;
    out = account_from(*pw);
    return 0;
}

int current_account(Account& out)
{
    struct passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr)
        return report_error("cannot determine the launching account");
    out = account_from(*pw);
    return 0;
}

int read_user_list(const std::string& path, std::vector<std::string>& out)
{
    std::ifstream in(path);
    if (!in)
        return report_error("cannot read user list %s: %s", path.c_str(), std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
        // Blanks and a carriage return at the end go first, then blanks in front, so "  bob \r"
        // gives "bob". A line left empty, or starting with "#" after its blanks, is skipped.
        std::size_t end = line.find_last_not_of(" \t\r");
        line.erase(end == std::string::npos ? 0 : end + 1);
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        out.push_back(line.substr(start));
    }
    return 0;
}

std::vector<std::string> read_shells()
{
    std::vector<std::string> shells;
    ::setusershell();
    while (const char* line = ::getusershell())
        shells.emplace_back(line);
    ::endusershell();
    return shells;
}

}  // namespace

void log_line(const char* format, ...)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "[%ld] ", static_cast<long>(::getpid()));
    va_list args;
    va_start(args, format);
    qg::servers::write_log_line(prefix, format, args);
    va_end(args);
}

int prepare_server(const Config& config, Server& server)
{
    server.config = config;
    server.privileged = ::geteuid() == 0;
    if (server.privileged && config.run_as_launching_user)
        return report_error("refusing to run sessions as the superuser: set run_as_launching_user=NO");
    if (config.userlist_enable && read_user_list(config.userlist_file, server.user_list) != 0)
        return -1;
    if (config.local_enable && config.check_shell)
        server.shells = read_shells();
    if (const char* file = std::getenv("QUILLGATE_PASSWORD_FILE"))
        server.password_file = file;

    if (server.privileged) {
        if (lookup_account(config.nopriv_user, server.nopriv) != 0 || server.nopriv.uid == 0)
            return report_error("nopriv_user %s must be an existing non-root account", config.nopriv_user.c_str());
        struct stat st;
        if (::stat(config.secure_chroot_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return report_error("secure_chroot_dir %s must be an existing directory",
                                config.secure_chroot_dir.c_str());
    }
    if (config.anonymous_enable) {
        // Only a privileged server can switch to the ftp_username account; any other serves
        // anonymous clients as the account that launched it.
        if (server.privileged) {
            if (lookup_account(config.ftp_username, server.anonymous) != 0 || server.anonymous.uid == 0)
                return report_error("ftp_username %s must be an existing non-root account",
                                    config.ftp_username.c_str());
        } else if (current_account(server.anonymous) != 0) {
            return -1;
        }
        std::string root = config.anon_root;
        if (root.empty()) {
            // A privileged server has just looked the account up.
            Account owner = server.anonymous;
            if (!server.privileged && lookup_account(config.ftp_username, owner) != 0)
                return report_error("anon_root is not set and ftp_username %s has no home",
                                    config.ftp_username.c_str());
            root = owner.home;
        }
        char resolved[PATH_MAX];
        struct stat st;
        if (::realpath(root.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
            return report_error("anon_root %s must be an existing directory", root.c_str());
        // The resolved path is kept, so links in the configured one play no part in the search for
        // the installation below.
        server.anon_root = resolved;
        if (servers::find_installation("anonymous FTP", "anon_root", server.anon_root, server.hidden) != 0)
            return -1;
    }
    return 0;
}

bool check_login(const Server& server, LoginKind kind, const std::string& name, std::string_view password,
                 Login& out, RefusalReason& why)
{
    const Config& config = server.config;
    // This stands for every refusal that sets no other reason: a name the list turns away, a
    // missing or superuser account, a foreign account on an unprivileged server, and a shell that
    // is not allowed.
    why = RefusalReason::unknown_user;
    // Every name of a password login costs the same key derivation, so the
    // time of a refusal does not tell which names exist.
    bool password_ok = kind == LoginKind::local && config.local_enable && !server.password_file.empty() &&
                       password_matches(server.password_file.c_str(), password);
    bool listed = std::find(server.user_list.begin(), server.user_list.end(), name) != server.user_list.end();
    // The names anonymous clients log in with, where no account of the list
    // has them.
    if (kind == LoginKind::local && !config.anonymous_enable && (name == "anonymous" || name == "ftp") &&
        !(config.userlist_enable && listed != config.userlist_deny)) {
        why = RefusalReason::anonymous_login_off;
        return false;
    }
    if (kind == LoginKind::local && !config.local_enable) {
        why = RefusalReason::password_login_off;
        return false;
    }
    // One comparison serves both kinds of list: with userlist_deny set a listed name is refused,
    // without it an unlisted one is.
    if (config.userlist_enable && listed == config.userlist_deny)
        return false;
    out.kind = kind;
    out.user = name;
    if (kind == LoginKind::anonymous) {
        if (!config.anonymous_enable) {
            why = RefusalReason::anonymous_login_off;
            return false;
        }
        out.account = server.anonymous;
        out.top = server.anon_root;
        out.cwd = "/";
        out.jail = server.privileged;
        why = RefusalReason::none;
        return true;
    }
    Account account;
    if (lookup_account(name, account) != 0 || account.uid == 0)
        return false;
    // An unprivileged server can only ever act as its own account.
    if (!server.privileged && account.uid != ::geteuid())
        return false;
    if (config.check_shell
        && std::find(server.shells.begin(), server.shells.end(), account.shell) == server.shells.end())
        return false;
    // The password was compared at the start but counts only here, so wrong_password is given just
    // for an account that passed every other check.
    if (!password_ok) {
        why = RefusalReason::wrong_password;
        return false;
    }
    why = RefusalReason::none;
    out.account = account;
    std::string root = config.local_root.empty() ? account.home : config.local_root;
    // cwd is a path inside top. For a root of /mnt/us, a confined user gets top "/mnt/us" and cwd
    // "/", any other gets top "/" and cwd "/mnt/us". jail asks for a real chroot, which needs
    // superuser rights.
    if (config.chroot_local_user) {
        out.top = root;
        out.cwd = "/";
        out.jail = server.privileged;
    } else {
        out.top = "/";
        out.cwd = root;
        out.jail = false;
    }
    return true;
}

int enter_account(const Server& server, const Account& account, const std::string& jail_dir, pid_t parent)
{
    // chroot() needs superuser rights, so it comes before the identity change. It does not move
    // the working directory by itself; the last chdir() makes sure that this lies inside the new
    // root.
    if (!jail_dir.empty() &&
        (::chdir(jail_dir.c_str()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0))
        return report_error("cannot confine the session to %s: %s", jail_dir.c_str(), std::strerror(errno));
    gid_t groups[1] = {account.gid};
    // Groups are set before the user, because the right to change them goes with the superuser
    // identity. Real, effective and saved ids are all replaced, so no saved id is left to switch
    // back to.
    if (::setgroups(1, groups) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0)
        return report_error("cannot switch to account %s: %s", account.name.c_str(), std::strerror(errno));
    if (::setuid(0) == 0)
        return report_error("the session kept superuser rights");
    // The parent-death request does not survive the identity change, so it
    // is made here, after it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        return report_error("session parent is gone");
    // The filter comes last, so that it need not allow the identity and chroot calls above.
    if (server.config.seccomp_sandbox && install_seccomp_filter() != 0)
        return -1;
    return 0;
}

}  // namespace qg::ftp
