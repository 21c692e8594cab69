#pragma once

#include "config.hpp"
#include "tree.hpp"

#include "diagnostics/login_record.hpp"

#include <cstdarg>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qg::ftp {

// The path walk is the one every server shares.
using servers::Entry;
using servers::HiddenTree;
using servers::Identity;
using servers::Tree;
using servers::identity_of;

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
};

// Everything fixed at start and shared, read-only, by every session.
struct Server {
    Config config;
    std::vector<std::string> user_list;
    std::vector<std::string> shells;  // the login shells allowed, read at start when check_shell
    HiddenTree hidden;           // the own installation, hidden from anonymous sessions
    bool privileged = false;     // started as the superuser: sessions are jailed and dropped
    Account anonymous;           // whom anonymous sessions run as
    Account nopriv;              // whom the pre-login process runs as (superuser only)
    std::string anon_root;       // resolved anon_root
    std::string password_file;   // empty: no verifier, every password login fails
    int login_notices = -1;      // the listener's pipe: a session process writes its pid once logged in
};

// How long a connection may take to log in, at most: a client that has not
// logged in by then holds a place the owner may need.
inline constexpr unsigned kLoginSeconds = 30;

enum class LoginKind { anonymous, local };

// A successful login: who, as which account, in which tree.
struct Login {
    LoginKind kind = LoginKind::anonymous;
    std::string user;      // the name the client gave
    Account account;
    std::string top;       // the tree's top directory as the server sees it
    std::string cwd;       // the starting directory inside the tree
    bool jail = false;     // chroot into top (superuser only)
};

// Fills server from the configuration: accounts, user list, installation.
int prepare_server(const Config& config, Server& server);

// The login checks shared by both process models. A password login reads
// the verifier and derives the key whatever the name, so that a refusal
// takes as long for a name that exists as for one that does not; the
// password is never logged. why tells the owner what was refused.
bool check_login(const Server& server, LoginKind kind, const std::string& name, std::string_view password,
                 Login& out, RefusalReason& why);

// check_login, its verdict kept in the session's login record for the
// client at peer.
bool check_and_keep_login(const Server& server, LoginKind kind, const std::string& name, std::string_view password,
                          const char* peer, Login& out);

// One "[pid] text" line on standard error, the server's log, which is kept
// under its cap (bounded_log.hpp).
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// Confinement of a session process: chroot (when jail), then the account's
// identity, then the parent-death signal and the seccomp filter.
int enter_account(const Server& server, const Account& account, const std::string& jail_dir, pid_t parent);
int install_seccomp_filter();

// Tells the listener that this session process has a login now.
void notify_login(const Server& server);

// Runs one control connection to its end inside the forked session
// process; never returns.
[[noreturn]] void run_connection(const Server& server, int control, const sockaddr_in& peer, pid_t listener);

}  // namespace qg::ftp
