/*
 * Lists, downloads, makes and removes entries of a folder tree for the web service. Each operation
 * first sends its path through walk_checked, which yields either an Entry or a ready refusal, and
 * then works relative to the descriptors in that Entry instead of walking the path again.
 * Operations that change the tree flush the parent folder, give notice of the change and log it,
 * in that order, and only after the change has succeeded.
 */
#include "files.hpp"

#include "json.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "web_log.hpp"

#include "change_sender.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qg::web {

namespace {

using servers::Entry;
using servers::Tree;

constexpr mode_t kFolderMode = 0755;

struct Item {
    std::string name;
    bool dir = false;
    std::uint64_t size = 0;
    long long mtime = 0;
};

// Folders first, then names without regard to case. Names that differ only in case fall back to
// byte order, so that "A" comes before "a" and the order stays strict, as std::sort needs.
bool before(const Item& a, const Item& b)
{
    if (a.dir != b.dir)
        return a.dir;
    int folded = ::strcasecmp(a.name.c_str(), b.name.c_str());
    return folded != 0 ? folded < 0 : a.name < b.name;
}

}  // namespace

// Flushes the folder's own list of names, so that an entry just made or removed stays so after a
// power cut. Returns 0 or an errno; make_folder and remove_entry ignore it, as their change has
// already been made.
int sync_folder(int folder)
{
    UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Checks the text of the path before the disk is touched. Success does not mean that the entry is
// there: callers must still ask out.exists().
int walk_checked(const Tree& tree, std::string_view path, bool new_name, Tree::Last last, Entry& out, Reply& refused)
{
    std::string message;
    if (!(new_name ? check_new_path(path, message) : check_path(path, message))) {
        refused = refusal(MHD_HTTP_BAD_REQUEST, message);
        return -1;
    }
    if (int error = tree.resolve(path, last, out)) {
        // For a new name a missing parent is reported as ENOTDIR, which keeps it apart from a
        // missing entry.
        refused = refusal_for(error == ENOTDIR || (new_name && error == ENOENT) ? ENOTDIR : error);
        return -1;
    }
    return 0;
}

Reply list_folder(const Tree& tree, std::string_view path)
{
    Entry folder;
    Reply refused;
    if (walk_checked(tree, path, false, Tree::Last::follow, folder, refused) != 0)
        return refused;
    if (!folder.exists())
        return refusal_for(ENOENT);
    if (!S_ISDIR(folder.st.st_mode))
        return refusal(MHD_HTTP_CONFLICT, text::kNotFolder);
    // Opens the folder that the walk found, not its path, so a rename in between cannot lead
    // elsewhere.
    UniqueFd fd(::openat(folder.self.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = fd ? ::fdopendir(fd.get()) : nullptr;
    if (listing == nullptr)
        return refusal_for(errno);
    // The listing now owns the descriptor and closedir closes it; without the release it would be
    // closed twice. After a failed fdopendir it still belongs to fd.
    fd.release();
    std::vector<Item> items;
    while (struct dirent* d = ::readdir(listing)) {
        std::string_view name = d->d_name;
        struct stat st;
        // The leading dot also covers "." and "..". A name that is not UTF-8 could not be written
        // as JSON, and an entry that vanished since readdir is left out quietly.
        if (name.front() == '.' || !valid_utf8(name) ||
            ::fstatat(::dirfd(listing), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || tree.hides(folder, name, st))
            continue;
        if (S_ISLNK(st.st_mode)) {
            // A link shows what it leads to inside the tree, or nothing.
            Entry target;
            // The top already ends in a slash: "a" becomes "/a" there, but "/b/a" inside "/b".
            std::string inner = folder.path + (folder.path == "/" ? "" : "/") + std::string(name);
            if (tree.resolve(inner, Tree::Last::follow, target) != 0 || !target.exists())
                continue;
            // Kind, size and time now come from the target, while the name shown remains the
            // link's.
            st = target.st;
        }
        // Devices, pipes and sockets are not listed.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue;
        bool dir = S_ISDIR(st.st_mode);
        items.push_back(Item{std::string(name), dir, dir ? 0 : static_cast<std::uint64_t>(st.st_size),
                             static_cast<long long>(st.st_mtime)});
    }
    ::closedir(listing);
    std::sort(items.begin(), items.end(), before);

    Reply reply;
    reply.body = "{\"path\":";
    append_json_string(reply.body, folder.path);
    reply.body += ",\"entries\":[";
    for (const Item& item : items) {
        // Compares addresses, not contents, to leave out the comma before the first item.
        if (&item != &items.front())
            reply.body += ',';
        reply.body += "{\"name\":";
        append_json_string(reply.body, item.name);
        reply.body += item.dir ? ",\"dir\":true" : ",\"dir\":false";
        reply.body += ",\"size\":" + std::to_string(item.size) + ",\"mtime\":" + std::to_string(item.mtime) + "}";
    }
    reply.body += "]}";
    return reply;
}

int open_download(const Tree& tree, std::string_view path, Download& out, Reply& refused)
{
    Entry entry;
    if (walk_checked(tree, path, false, Tree::Last::follow, entry, refused) != 0)
        return -1;
    if (!entry.exists()) {
        refused = refusal_for(ENOENT);
        return -1;
    }
    if (S_ISDIR(entry.st.st_mode)) {
        refused = refusal(MHD_HTTP_CONFLICT, text::kIsFolder);
        return -1;
    }
    // The entry the walk found, opened for reading: the same object, or
    // it changed meanwhile and is walked no further.
    out.file.reset(::openat(entry.parent.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!out.file || ::fstat(out.file.get(), &st) != 0) {
        refused = refusal_for(errno);
        return -1;
    }
    // Another object may have taken the name since the walk; it is answered as missing rather than
    // sent.
    if (!S_ISREG(st.st_mode) || servers::identity_of(st) != servers::identity_of(entry.st)) {
        refused = refusal_for(ENOENT);
        return -1;
    }
    // Taken from the open file, as the size seen by the walk may be out of date.
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.name = entry.name;
    return 0;
}

Reply make_folder(const Tree& tree, std::string_view path)
{
    Entry entry;
    Reply refused;
    if (walk_checked(tree, path, true, Tree::Last::nofollow, entry, refused) != 0)
        return refused;
    if (entry.exists())
        return refusal_for(EEXIST);
    // Another program may make the name after the check above; mkdirat then fails with EEXIST and
    // the answer is the same.
    if (::mkdirat(entry.parent.get(), entry.name.c_str(), kFolderMode) != 0)
        return refusal_for(errno);
    // The process's mask is strict; the folder gets the mode FTP gives.
    UniqueFd made(::openat(entry.parent.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // If the folder cannot be opened it keeps the mode the mask left, and the request still
    // succeeds.
    if (made)
        ::fchmod(made.get(), kFolderMode);
    sync_folder(entry.parent.get());
    servers::notice_change(tree.real_path(entry));
    log_line("made folder %s", entry.path.c_str());
    return Reply{};
}

Reply remove_entry(const Tree& tree, std::string_view path)
{
    Entry entry;
    Reply refused;
    // The last name is not followed, so removing a link leaves what it leads to alone.
    if (walk_checked(tree, path, false, Tree::Last::nofollow, entry, refused) != 0)
        return refused;
    if (!entry.exists())
        return refusal_for(ENOENT);
    if (entry.name == ".")
        return refusal(MHD_HTTP_FORBIDDEN, text::kTopStays);
    // A folder on the installation's path holds it, so it is never empty.
    if (entry.pinned)
        return refusal_for(ENOTEMPTY);
    bool dir = S_ISDIR(entry.st.st_mode);
    // AT_REMOVEDIR takes only empty folders, so nothing is deleted recursively. Systems may report
    // a filled folder as EEXIST or ENOTEMPTY; both become the latter.
    if (::unlinkat(entry.parent.get(), entry.name.c_str(), dir ? AT_REMOVEDIR : 0) != 0)
        return refusal_for(errno == EEXIST ? ENOTEMPTY : errno);
    sync_folder(entry.parent.get());
    servers::notice_change(tree.real_path(entry));
    log_line("deleted %s %s", dir ? "folder" : "file", entry.path.c_str());
    return Reply{};
}

}  // namespace qg::web
