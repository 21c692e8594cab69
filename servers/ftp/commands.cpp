// The commands of a logged-in session.
#include "session.hpp"

#include "change_sender.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qg::ftp {

// An anonymous session needs its own switch on top of write_enable, here and in the two checks
// below; for an account's session write_enable alone decides.
bool Session::may_upload() const
{
    const Config& c = server.config;
    return c.write_enable && (!anonymous() || c.anon_upload_enable);
}

bool Session::may_mkdir() const
{
    const Config& c = server.config;
    return c.write_enable && (!anonymous() || c.anon_mkdir_write_enable);
}

// Covers what alters existing entries: deleting, removing folders, renaming and setting a file's
// time.
bool Session::may_change() const
{
    const Config& c = server.config;
    return c.write_enable && (!anonymous() || c.anon_other_write_enable);
}

namespace {

// A path inside a reply: quotes doubled, as for PWD and MKD.
std::string quoted(const std::string& path)
{
    // The reply ends the path at a single quote, so one inside it is doubled: a"b is sent as
    // "a""b".
    std::string out = "\"";
    for (char c : path)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Each line starts with a space, as the FEAT reply format asks, which also keeps it from being
// read as the reply's last line. A star after a fact marks it as one that is sent by default.
const char kFeatures[] =
    " EPSV\n"
    " MDTM\n"
    " MFMT\n"
    " MLST type*;size*;modify*;perm*;UNIX.mode*;unique*;\n"
    " PASV\n"
    " REST STREAM\n"
    " SIZE\n"
    " TVFS\n"
    " UTF8\n";

const char kHelp[] =
    " ABOR APPE CDUP CWD  DELE EPSV FEAT HELP LIST MDTM MFMT MKD  MLSD MLST\n"
    " MODE NLST NOOP OPTS PASS PASV PWD  QUIT REST RETR RMD  RNFR RNTO SIZE\n"
    " STAT STOR STRU SYST TYPE USER XCUP XCWD XMKD XPWD XRMD\n";

void show_status(Session& s, const std::string& argument)
{
    // Without an argument STAT describes the session. With one it sends a long listing inside the
    // reply itself, so the client needs no data connection for it.
    if (argument.empty()) {
        char peer[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &s.peer.sin_addr, peer, sizeof peer);
        std::string body = std::string(" Connected to ") + peer + "\n Logged in as " + s.login.account.name +
                           (s.anonymous() ? " (anonymous)" : "") + "\n TYPE: " + (s.ascii ? "ASCII" : "BINARY") +
                           "\n Session timeout in seconds is " +
                           std::to_string(s.server.config.idle_session_timeout) + "\n";
        s.control.reply_lines(211, "FTP server status:", body, "End of status");
        return;
    }
    std::string body;
    if (build_listing(s, argument, ListStyle::long_form, body) != 0) {
        s.control.reply(450, "No such file or directory.");
        return;
    }
    s.control.reply_lines(213, "Status follows:", body, "End of status");
}

void change_dir(Session& s, const std::string& argument)
{
    // CWD without a name goes to the top of the tree. On failure the current folder stays as it
    // was, because the tree sets it only after all its checks.
    if (s.tree.change_dir(argument.empty() ? "/" : argument) != 0)
        s.control.reply(550, "Failed to change directory.");
    else
        s.control.reply(250, "Directory successfully changed.");
}

void list(Session& s, const std::string& argument, ListStyle style)
{
    std::string body;
    // The listing is built whole before send_listing() is called, so a bad path is answered with a
    // plain error and no transfer is begun for it.
    int error = build_listing(s, argument, style, body);
    if (error == ENOTDIR) {
        s.control.reply(501, "Not a directory.");
        return;
    }
    if (error != 0) {
        s.control.reply(550, "No such file or directory.");
        return;
    }
    send_listing(s, body);
}

void machine_status(Session& s, const std::string& argument)
{
    Entry entry;
    // resolve() also succeeds for a last name that does not exist, so exists() has to be asked
    // before the status is used; the same holds for the commands below. Without an argument the
    // current folder is described.
    if (s.tree.resolve(argument.empty() ? "." : argument, Tree::Last::follow, entry) != 0 || !entry.exists()) {
        s.control.reply(550, "No such file or directory.");
        return;
    }
    s.control.reply_lines(250, "Listing " + entry.path, " " + machine_facts(s, entry.st) + entry.path + "\r\n", "End.");
}

void file_size(Session& s, const std::string& argument)
{
    Entry entry;
    // Links are followed, so the size is that of the file a link points to. Folders and special
    // files are refused.
    if (s.tree.resolve(argument, Tree::Last::follow, entry) != 0 || !entry.exists() || !S_ISREG(entry.st.st_mode)) {
        s.control.reply(550, "Could not get file size.");
        return;
    }
    s.control.reply(213, std::to_string(entry.st.st_size));
}

void modification_time(Session& s, const std::string& argument)
{
    Entry entry;
    if (s.tree.resolve(argument, Tree::Last::follow, entry) != 0 || !entry.exists() || !S_ISREG(entry.st.st_mode)) {
        s.control.reply(550, "Could not get file modification time.");
        return;
    }
    s.control.reply(213, mdtm_text(entry.st.st_mtime));
}

// MFMT YYYYMMDDHHMMSS path
void set_modification_time(Session& s, const std::string& argument)
{
    // The first space ends the stamp and everything after it is the path, which may hold spaces
    // itself. Without a space the stamp is the whole argument and the test below refuses it.
    std::size_t space = argument.find(' ');
    std::string stamp = argument.substr(0, space);
    struct tm t {};
    char end = 0;
    // The widths add up to 14 characters, so a full stamp gives exactly six numbers and leaves
    // nothing for the last %c. sscanf would also take signs and blanks, as in "+1" for a month;
    // the digit test rules them out.
    if (space == std::string::npos || stamp.size() != 14 ||
        std::sscanf(stamp.c_str(), "%4d%2d%2d%2d%2d%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec, &end) != 6 ||
        stamp.find_first_not_of("0123456789") != std::string::npos) {
        s.control.reply(501, "Syntax error in parameters or arguments.");
        return;
    }
    if (!s.may_change()) {
        s.control.reply(550, "Permission denied.");
        return;
    }
    // struct tm counts years from 1900 and months from 0: 20240131120000 gives a year of 124 and a
    // month of 0. timegm() reads the result as UTC, whatever the local time zone.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    time_t when = ::timegm(&t);
    std::string path = argument.substr(space + 1);
    Entry entry;
    // The first time is the access time, which is left alone; only the second, the modification
    // time, is set.
    struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    // resolve() has followed any link already, so parent and name stand for the file itself.
    // AT_SYMLINK_NOFOLLOW keeps a link put there in the meantime from being followed to another
    // file.
    if (s.tree.resolve(path, Tree::Last::follow, entry) != 0 || !entry.exists() || !S_ISREG(entry.st.st_mode) ||
        ::utimensat(entry.parent.get(), entry.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        s.control.reply(550, "Could not set file modification time.");
        return;
    }
    s.control.reply(213, "Modify=" + stamp + "; " + path);
}

void make_dir(Session& s, const std::string& argument)
{
    Entry entry;
    if (!s.may_mkdir()) {
        s.control.reply(550, "Permission denied.");
        return;
    }
    // The last name must be missing: resolve() then gives the folder to create it in. Links are
    // not followed, so a link that points nowhere counts as an existing entry and the command
    // fails. The mode 0777 is cut down by the process's umask.
    if (argument.empty() || s.tree.resolve(argument, Tree::Last::nofollow, entry) != 0 || entry.exists() ||
        ::mkdirat(entry.parent.get(), entry.name.c_str(), 0777) != 0) {
        s.control.reply(550, "Create directory operation failed.");
        return;
    }
    qg::servers::notice_change(s.tree.real_path(entry));
    s.control.reply(257, quoted(entry.path) + " created");
}

void remove_entry(Session& s, const std::string& argument, bool directory)
{
    if (!s.may_change()) {
        s.control.reply(550, "Permission denied.");
        return;
    }
    Entry entry;
    // The tests run in order and unlinkat() is reached only when all of them hold. The tree's top
    // (".") and folders on the installation's path are kept. The last link is not followed, so a
    // link to a folder is itself no folder: DELE removes it and RMD refuses it. The system refuses
    // to remove a folder that is not empty.
    bool ok = !argument.empty() && s.tree.resolve(argument, Tree::Last::nofollow, entry) == 0 && entry.exists() &&
              entry.name != "." && S_ISDIR(entry.st.st_mode) == directory && !entry.pinned &&
              ::unlinkat(entry.parent.get(), entry.name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
    if (!ok) {
        s.control.reply(550, directory ? "Remove directory operation failed." : "Delete operation failed.");
        return;
    }
    qg::servers::notice_change(s.tree.real_path(entry));
    s.control.reply(250, directory ? "Remove directory operation successful." : "Delete operation successful.");
}

void rename_from(Session& s, const std::string& argument)
{
    Entry entry;
    if (!s.may_change()) {
        s.control.reply(550, "Permission denied.");
        return;
    }
    if (argument.empty() || s.tree.resolve(argument, Tree::Last::nofollow, entry) != 0 || !entry.exists() ||
        entry.name == "." || entry.pinned) {
        s.control.reply(550, "RNFR command failed.");
        return;
    }
    // The absolute path is kept, not a descriptor, and RNTO resolves it again; the source may have
    // gone by then, which makes RNTO fail.
    s.rename_from = entry.path;
    s.control.reply(350, "Ready for RNTO.");
}

void rename_to(Session& s, const std::string& argument)
{
    if (s.rename_from.empty()) {
        s.control.reply(503, "RNFR required first.");
        return;
    }
    // The stored name is taken out before anything can fail, so one RNFR serves one RNTO: after a
    // failed rename the client has to begin again with RNFR.
    std::string from_path = std::exchange(s.rename_from, std::string());
    Entry from, to;
    // The source must exist but the target need not, since a missing last name still gives its
    // folder and name. Neither side follows a last link, so a link is renamed itself and not the
    // file it points to.
    if (argument.empty() || s.tree.resolve(from_path, Tree::Last::nofollow, from) != 0 || !from.exists() ||
        s.tree.resolve(argument, Tree::Last::nofollow, to) != 0 || to.name == "." ||
        ::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0) {
        s.control.reply(550, "Rename failed.");
        return;
    }
    qg::servers::notice_move(s.tree.real_path(from), s.tree.real_path(to));
    s.control.reply(250, "Rename successful.");
}

void set_type(Session& s, const std::string& argument)
{
    std::string upper = upper_ascii(argument);
    // Compared in capitals, so "a n" works too. "A N" is plain ASCII text and "L 8" means bytes of
    // eight bits, which is the same as binary here.
    if (upper == "A" || upper == "A N") {
        s.ascii = true;
        s.control.reply(200, "Switching to ASCII mode.");
    } else if (upper == "I" || upper == "L 8") {
        s.ascii = false;
        s.control.reply(200, "Switching to Binary mode.");
    } else {
        s.control.reply(504, "Bad TYPE command.");
    }
}

void set_restart(Session& s, const std::string& argument)
{
    // Eighteen digits reach at most 999999999999999999, which fits a 64-bit number, so
    // std::stoll() cannot throw for its range; the digit test rules out signs, blanks and its
    // error for text that is no number.
    if (argument.empty() || argument.size() > 18 || argument.find_first_not_of("0123456789") != std::string::npos) {
        s.control.reply(501, "Bad REST parameter.");
        return;
    }
    s.restart = static_cast<off_t>(std::stoll(argument));
    s.control.reply(350, "Restart position accepted (" + argument + ").");
}

}  // namespace

// Answers that do not depend on a login; shared with the pre-login loop.
bool answer_common(Control& control, const std::string& word, const std::string& argument)
{
    if (word == "SYST") {
        control.reply(215, "UNIX Type: L8");
    } else if (word == "FEAT") {
        control.reply_lines(211, "Features:", kFeatures, "End");
    } else if (word == "HELP") {
        control.reply_lines(214, "The following commands are recognized.", kHelp, "Help OK.");
    } else if (word == "NOOP") {
        control.reply(200, "NOOP ok.");
    } else if (word == "OPTS") {
        std::string upper = upper_ascii(argument);
        if (upper == "UTF8 ON" || upper == "UTF8")
            control.reply(200, "Always in UTF8 mode.");
        else if (upper.starts_with("MLST"))
            control.reply(200, "MLST OPTS type;size;modify;perm;UNIX.mode;unique;");
        else
            control.reply(501, "Option not understood.");
    } else if (word == "AUTH" || word == "PBSZ" || word == "PROT" || word == "CCC") {
        control.reply(502, "TLS is not supported.");
    } else if (word == "PORT" || word == "EPRT") {
        control.reply(502, "Active mode is not supported; use PASV or EPSV.");
    } else {
        // Nothing has been sent in this case, so the caller must answer the command itself. For
        // true it must not reply again, or the client would take the second reply for that of its
        // next command.
        return false;
    }
    return true;
}

void serve_commands(Session& s)
{
    std::string line, word, argument;
    // Handles one command at a time, with the next line read only after the handler has returned.
    // It ends on QUIT, a timeout, a closed connection, a control connection found broken or quit
    // being set.
    while (!s.quit && !s.control.broken()) {
        Control::Read read = s.control.read_line(line);
        if (read == Control::Read::timeout) {
            s.control.reply(421, "Timeout.");
            return;
        }
        if (read == Control::Read::closed)
            return;
        split_command(line, word, argument);
        // RNTO has to follow its RNFR directly. This runs before any command is answered, so even
        // a NOOP between them drops the stored name and RNTO then gets 503.
        if (word != "RNTO" && word != "RNFR")
            s.rename_from.clear();

        // The branch is empty because the reply has already been sent; it only keeps the others
        // from being tried.
        if (answer_common(s.control, word, argument)) {
        } else if (word == "USER") {
            s.control.reply(530, "Can't change to another user.");
        } else if (word == "PASS") {
            s.control.reply(230, "Already logged in.");
        } else if (word == "QUIT") {
            s.control.reply(221, "Goodbye.");
            return;
        } else if (word == "PWD" || word == "XPWD") {
            s.control.reply(257, quoted(s.tree.cwd()) + " is the current directory");
        } else if (word == "CWD" || word == "XCWD") {
            change_dir(s, argument);
        } else if (word == "CDUP" || word == "XCUP") {
            // At the top of the tree ".." stays where it is, so CDUP succeeds there without
            // moving.
            change_dir(s, "..");
        } else if (word == "TYPE") {
            set_type(s, argument);
        } else if (word == "MODE") {
            bool stream = argument == "S" || argument == "s";
            s.control.reply(stream ? 200 : 504, stream ? "Mode set to S." : "Bad MODE command.");
        } else if (word == "STRU") {
            bool file = argument == "F" || argument == "f";
            s.control.reply(file ? 200 : 504, file ? "Structure set to F." : "Bad STRU command.");
        } else if (word == "PASV") {
            // PASV and EPSV share one function and differ in its flag, as do STOR and APPE, and
            // DELE and RMD, further down.
            open_passive(s, false, argument);
        } else if (word == "EPSV") {
            open_passive(s, true, argument);
        } else if (word == "LIST") {
            list(s, argument, ListStyle::long_form);
        } else if (word == "NLST") {
            list(s, argument, ListStyle::names);
        } else if (word == "MLSD") {
            list(s, argument, ListStyle::machine);
        } else if (word == "MLST") {
            machine_status(s, argument);
        } else if (word == "RETR") {
            send_download(s, argument);
        } else if (word == "STOR") {
            receive_upload(s, argument, false);
        } else if (word == "APPE") {
            receive_upload(s, argument, true);
        } else if (word == "REST") {
            set_restart(s, argument);
        } else if (word == "SIZE") {
            file_size(s, argument);
        } else if (word == "MDTM") {
            modification_time(s, argument);
        } else if (word == "MFMT") {
            set_modification_time(s, argument);
        } else if (word == "MKD" || word == "XMKD") {
            make_dir(s, argument);
        } else if (word == "RMD" || word == "XRMD") {
            remove_entry(s, argument, true);
        } else if (word == "DELE") {
            remove_entry(s, argument, false);
        } else if (word == "RNFR") {
            rename_from(s, argument);
        } else if (word == "RNTO") {
            rename_to(s, argument);
        } else if (word == "ABOR") {
            // Commands are read here only between transfers, so an ABOR that arrives at this point
            // has nothing to stop.
            s.control.reply(225, "No transfer to ABOR.");
        } else if (word == "STAT") {
            show_status(s, argument);
        } else if (word == "ALLO") {
            s.control.reply(202, "ALLO command ignored.");
        } else if (word == "SITE") {
            s.control.reply(500, "Unknown SITE command.");
        } else {
            s.control.reply(500, "Unknown command.");
        }
    }
}

}  // namespace qg::ftp
