#pragma once

#include "control.hpp"
#include "server.hpp"
#include "tree.hpp"

#include "foundation/unique_fd.hpp"

#include <string>
#include <sys/types.h>

namespace qg::ftp {

// One logged-in client: its tree, its rights and the state that carries
// from one command to the next.
struct Session {
    Session(const Server& s, Control& c) : server(s), control(c) {}

    const Server& server;
    Control& control;
    sockaddr_in peer{};
    Login login;
    Tree tree;
    bool ascii = false;
    off_t restart = 0;
    UniqueFd passive;          // listening data socket after PASV/EPSV
    bool epsv_all = false;     // the client said EPSV ALL: only EPSV may open data connections now
    std::string rename_from;   // client path after RNFR; empty when none is waiting
    bool quit = false;

    bool anonymous() const { return login.kind == LoginKind::anonymous; }
    bool may_upload() const;
    bool may_mkdir() const;
    bool may_change() const;  // delete, rename, append, overwrite parts
};

// Replies to the commands that work with or without a login; false when
// word is not one of them.
bool answer_common(Control& control, const std::string& word, const std::string& argument);

// Post-login command loop; returns when the client leaves or times out.
void serve_commands(Session& session);

// Data connection commands (transfer.cpp).
void open_passive(Session& session, bool extended, const std::string& argument);
void send_download(Session& session, const std::string& argument);
void receive_upload(Session& session, const std::string& argument, bool append);
// The listing is produced before the data connection opens.
void send_listing(Session& session, const std::string& body);

// Listings (listing.cpp).
enum class ListStyle { long_form, names, machine };
// Builds the lines for LIST, NLST or MLSD of argument (options stripped);
// errno value on failure.
int build_listing(Session& session, const std::string& argument, ListStyle style, std::string& out);
// "type=...;...; " facts of one entry for MLST/MLSD.
std::string machine_facts(const Session& session, const struct stat& st);
std::string mdtm_text(time_t when);

}  // namespace qg::ftp
