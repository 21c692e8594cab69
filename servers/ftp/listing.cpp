/*
 * Turns a client's listing argument into text, one CRLF-ended row per entry, in the layout of ls
 * -l, as bare names or as machine-readable facts. The argument is stripped of options, resolved
 * through the session's tree and, if that finds nothing, tried as a wildcard pattern. A folder is
 * then read into a vector of items, filtered, sorted and formatted, while a single file yields one
 * row directly. The fact and timestamp formatters are also usable on their own.
 */
#include "session.hpp"

#include "foundation/paths.hpp"
#include "ls_columns.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <vector>

namespace qg::ftp {

namespace {

// In UTC, with the time of day for the last half year and the coming hour
// and the year otherwise: the layout of ls -l that every client's parser
// knows.
std::string date_text(time_t when, time_t now)
{
    struct tm t;
    ::gmtime_r(&when, &t);
    // Both bounds are strict: a file stamped two hours ahead of now shows its year, one stamped
    // ten minutes ahead its time of day.
    return listing::date_text(t, when > now - listing::kHalfYear && when < now + 3600);
}

std::string long_line(const struct stat& st, const std::string& name, const std::string& target, time_t now)
{
    // Only the numeric columns go through the fixed buffer; the name and link target are appended
    // to the string, so their length is not bounded by it.
    char head[128];
    std::snprintf(head, sizeof head, "%s %4lu %-8u %-8u %8lld ", listing::mode_text(st.st_mode).c_str(),
                  static_cast<unsigned long>(st.st_nlink), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid), static_cast<long long>(st.st_size));
    std::string line = head + date_text(st.st_mtime, now) + " " + name;
    if (S_ISLNK(st.st_mode))
        line += " -> " + target;
    return line + "\r\n";
}

// For a symbolic link, st describes the link itself, except in machine listings, where it is
// replaced by what the link leads to. The target is filled only for the long form.
struct Item {
    std::string name;
    struct stat st;
    std::string target;
};

}  // namespace

std::string mdtm_text(time_t when)
{
    struct tm t;
    ::gmtime_r(&when, &t);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so a time of 0 gives "19700101000000".
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return text;
}

std::string machine_facts(const Session& session, const struct stat& st)
{
    std::string facts;
    if (S_ISDIR(st.st_mode)) {
        facts = "type=dir;perm=el";
        if (session.may_upload())
            facts += "c";
        if (session.may_mkdir())
            facts += "m";
        if (session.may_change())
            facts += "dfp";
    } else if (S_ISREG(st.st_mode)) {
        facts = "type=file;size=" + std::to_string(st.st_size) + ";perm=r";
        if (session.may_change())
            facts += "adfw";
    } else {
        facts = "type=OS.unix=special;perm=";
    }
    char mode[16];
    // The mask drops the file type bits: a regular file's 0100644 becomes "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Device and inode together identify the file, so two hard links to it show the same value.
    // The closing space separates the facts from the name the caller appends.
    facts += ";modify=" + mdtm_text(st.st_mtime) + ";UNIX.mode=" + mode + ";unique=" +
             std::to_string(st.st_dev) + "g" + std::to_string(st.st_ino) + "; ";
    return facts;
}

// Returns 0 or an errno value. A single file replaces out while folder rows are appended to it, so
// out must come in empty to hold just this listing.
int build_listing(Session& session, const std::string& argument, ListStyle style, std::string& out)
{
    // Options of ls come first ("-la"); only -a changes what we show.
    std::string path = argument;
    bool all = style == ListStyle::machine;
    while (!path.empty() && path.front() == '-') {
        std::size_t end = path.find(' ');
        // For "-la docs" the space is at 3, so two characters from index 1 give "la" and the path
        // becomes "docs".
        std::string options = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        if (options.find('a') != std::string::npos || options.find('A') != std::string::npos)
            all = true;
        path = end == std::string::npos ? "" : path.substr(end + 1);
        while (!path.empty() && path.front() == ' ')
            path.erase(0, 1);
    }
    Entry entry;
    std::string pattern, prefix;
    int error = session.tree.resolve(path.empty() ? "." : path, Tree::Last::follow, entry);
    std::size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // The pattern is tried only after the literal lookup fails, so an existing file named
    // "a[1].txt" is listed as itself.
    if ((error != 0 || !entry.exists()) && style != ListStyle::machine &&
        last.find_first_of("*?[") != std::string::npos) {
        // A pattern in the last component, as "NLST *.epub" from mget:
        // the matching entries of its folder, named as the client wrote.
        pattern = last;
        prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        error = session.tree.resolve(prefix.empty() ? "." : prefix, Tree::Last::follow, entry);
        if (error == 0 && (!entry.exists() || !S_ISDIR(entry.st.st_mode)))
            error = ENOENT;
    }
    if (error != 0)
        return error;
    if (!entry.exists())
        return ENOENT;
    time_t now = ::time(nullptr);
    if (!S_ISDIR(entry.st.st_mode)) {
        if (style == ListStyle::machine)
            return ENOTDIR;
        out = style == ListStyle::names ? path + "\r\n" : long_line(entry.st, path, "", now);
        return 0;
    }

    UniqueFd fd(::openat(entry.self.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
    if (dir == nullptr)
        return errno;
    // The directory stream now owns the descriptor and closedir() closes it; keeping it here as
    // well would close it twice.
    fd.release();
    std::vector<Item> items;
    while (struct dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == ".." || (!all && name.front() == '.'))
            continue;
        // With FNM_PERIOD a leading dot must be matched by a dot in the pattern, so "*" skips
        // hidden names even under -a.
        if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0)
            continue;
        Item item{name, {}, {}};
        if (::fstatat(::dirfd(dir), d->d_name, &item.st, AT_SYMLINK_NOFOLLOW) != 0 ||
            session.tree.hides(entry, name, item.st))
            continue;
        if (S_ISLNK(item.st.st_mode)) {
            // Only the long form shows where a link points.
            if (style == ListStyle::long_form) {
                char target[qg::kPathSize];
                // readlinkat() adds no terminator, so the target is built from the returned
                // length; a failed read leaves it empty.
                ssize_t length = ::readlinkat(::dirfd(dir), d->d_name, target, sizeof target - 1);
                item.target.assign(target, length > 0 ? static_cast<std::size_t>(length) : 0);
            }
            if (style == ListStyle::machine) {
                // Machine listings describe what the link leads to inside
                // the tree; a link that leads nowhere is left out.
                Entry followed;
                // The root already ends in a slash: "/" gives "/a", while "/books" gives
                // "/books/a".
                std::string inner = entry.path + (entry.path == "/" ? "" : "/") + name;
                if (session.tree.resolve(inner, Tree::Last::follow, followed) != 0 || !followed.exists())
                    continue;
                item.st = followed.st;
            }
        }
        items.push_back(std::move(item));
    }
    ::closedir(dir);
    // Names compare by byte value, so "B" sorts before "a".
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

    for (const Item& item : items) {
        switch (style) {
        case ListStyle::long_form:
            out += long_line(item.st, item.name, item.target, now);
            break;
        case ListStyle::names:
            out += prefix + item.name + "\r\n";
            break;
        case ListStyle::machine:
            out += machine_facts(session, item.st) + item.name + "\r\n";
            break;
        }
    }
    return 0;
}

}  // namespace qg::ftp
