/*
 * Turns a client's path into descriptors and a status by walking it one component at a time from
 * the top, without letting the kernel follow a link. walk() does the work: it takes names from a
 * queue, pushes the folders it enters on a stack and puts a link's target back at the front of the
 * queue. Names other than ".." are checked against the hidden installation on the way. resolve(),
 * reaches_hidden() and change_dir() build on it, and open() must come first, because it sets the
 * top, the hidden tree and the current folder they use.
 */
#include "tree.hpp"

#include "foundation/fat_names.hpp"

#include "foundation/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace qg::servers {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

void split_into(std::string_view path, std::deque<std::string>& out, bool front)
{
    std::vector<std::string> parts = path_components(path);
    out.insert(front ? out.begin() : out.end(), parts.begin(), parts.end());
}

template <typename Stack>
std::string join_levels(const Stack& stack)
{
    std::string path;
    for (std::size_t i = 1; i < stack.size(); ++i)
        path += "/" + stack[i].name;
    return path.empty() ? "/" : path;
}

int dup_fd(int fd, UniqueFd& out)
{
    out.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    return out ? 0 : errno;
}

}  // namespace


// One folder on the way down. Only the innermost holds a descriptor
// (Walk::here): a tree may be deeper than the descriptors a process may
// hold, so going back up reopens the folder and checks it is the same.
struct Tree::Level {
    std::string name;
    struct stat st {};
    // How many leading components of the share folder's path this folder's
    // path matches, when it is that path or a folder above it; -1 otherwise.
    int depth = -1;
};

// After restart() the stack holds at least the top, at level 0 and with an empty name. here must
// belong to stack.back(), so a step that pushes or pops a level replaces here as well.
struct Tree::Walk {
    std::vector<Level> stack;
    UniqueFd here;  // the folder of stack.back()
};

int Tree::open(const std::string& top, std::string_view real_top, const std::string& cwd, const HiddenTree& hidden)
{
    top_.reset(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top_ || ::fstat(top_.get(), &top_st_) != 0)
        return errno;
    hidden_ = hidden;
    // An entry's path starts with a slash, so a top of "/" is kept as nothing: "/a" must not
    // become "//a" in real_path().
    real_top_ = real_top == "/" ? std::string() : std::string(real_top);
    // walk() checks only what lies below the top, so a top that is the hidden tree itself has to
    // be refused here.
    if (hidden_.active && identity_of(top_st_) == hidden_.tree)
        return ENOENT;
    std::vector<std::string> parts = path_components(real_top);
    top_depth_ = -1;
    // With a share folder at /mnt/us, a top of "/" has depth 0, "/mnt" 1 and "/mnt/us" 2; a top
    // elsewhere, or below the share folder, keeps -1 and no path below it can match by name.
    if (parts.size() <= hidden_.parent_path.size() &&
        std::equal(parts.begin(), parts.end(), hidden_.parent_path.begin(), fat_may_name))
        top_depth_ = static_cast<int>(parts.size());
    cwd_ = "/";
    return change_dir(cwd);
}

std::string Tree::real_path(const Entry& entry) const
{
    return real_top_ + entry.path;
}

int Tree::restart(Walk& walk) const
{
    walk.stack.clear();
    walk.stack.push_back(Level{std::string(), top_st_, top_depth_});
    return dup_fd(top_.get(), walk.here);
}

int Tree::open_level(const Walk& walk, std::size_t level, UniqueFd& out) const
{
    if (level == 0)
        return dup_fd(top_.get(), out);
    const Identity wanted = identity_of(walk.stack[level].st);
    if (level + 1 == walk.stack.size())
        return dup_fd(walk.here.get(), out);
    struct stat st;
    // The folder just above the innermost is one ".." away. The answer counts only when its
    // identity is the one the walk saw; otherwise the slower way from the top decides.
    if (level + 2 == walk.stack.size()) {
        out.reset(::openat(walk.here.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (out && ::fstat(out.get(), &st) == 0 && identity_of(st) == wanted)
            return 0;
    }
    // The folder moved meanwhile, or ".." is not its parent (FAT drivers
    // may number each spelling of a folder differently): the same names
    // from the top must still lead to the same folders.
    if (int error = dup_fd(top_.get(), out))
        return error;
    for (std::size_t i = 1; i <= level; ++i) {
        UniqueFd next(::openat(out.get(), walk.stack[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.get(), &st) != 0 || identity_of(st) != identity_of(walk.stack[i].st))
            return ESTALE;
        out = std::move(next);
    }
    return 0;
}

bool Tree::is_share(const Level& dir) const
{
    return hidden_.active && (identity_of(dir.st) == hidden_.parent ||
                              dir.depth == static_cast<int>(hidden_.parent_path.size()));
}

bool Tree::names_hidden_entry(std::string_view name) const
{
    return fat_may_name(name, hidden_.base) || fat_may_name_prefixed(name, hidden_.base + "-ota-");
}

bool Tree::hidden_name(const Level& dir, std::string_view name) const
{
    return is_share(dir) && names_hidden_entry(name);
}

bool Tree::hidden_object(const Level& dir, int dir_fd, const struct stat& st) const
{
    if (!hidden_.active)
        return false;
    Identity self = identity_of(st);
    if (self == hidden_.tree)
        return true;
    if (!is_share(dir))
        return false;
    // A name that got past hidden_name may still be another of the folder's
    // names for a tree (a short name the guard did not foresee): compare it
    // with every tree that is there now.
    UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = fd ? ::fdopendir(fd.get()) : nullptr;
    // A folder that cannot be listed cannot be compared, so the object counts as hidden rather
    // than being let through.
    if (listing == nullptr)
        return true;
    // The listing owns the descriptor from here and closedir() closes it; left in fd as well, it
    // would be closed twice.
    fd.release();
    bool found = false;
    while (struct dirent* d = ::readdir(listing)) {
        struct stat other;
        if (hidden_name(dir, d->d_name) && ::fstatat(::dirfd(listing), d->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
            identity_of(other) == self) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

bool Tree::hides(const Entry& dir, std::string_view name, const struct stat& st) const
{
    if (!hidden_.active)
        return false;
    return identity_of(st) == hidden_.tree || (dir.share && names_hidden_entry(name));
}

int Tree::walk(std::string_view client_path, Last last, Entry& out, bool& hidden) const
{
    hidden = false;
    std::deque<std::string> pending;
    // A relative path is the current folder's names followed by its own, so an empty path names
    // the current folder.
    if (client_path.empty() || client_path.front() != '/')
        split_into(cwd_, pending, false);
    // On the control connection a line feed in a name travels as NUL.
    std::string path(client_path);
    std::replace(path.begin(), path.end(), '\0', '\n');
    split_into(path, pending, false);

    Walk walk;
    std::vector<Level>& stack = walk.stack;
    if (int error = restart(walk))
        return error;

    const int share_depth = static_cast<int>(hidden_.parent_path.size());
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            // At the top ".." is dropped, so "/../../a" is the same as "/a".
            if (stack.size() > 1) {
                UniqueFd parent;
                if (int error = open_level(walk, stack.size() - 2, parent))
                    return error;
                stack.pop_back();
                walk.here = std::move(parent);
            }
            continue;
        }
        bool final = pending.empty();
        Level& dir = stack.back();
        if (hidden_name(dir, part)) {
            hidden = true;
            return ENOENT;
        }
        UniqueFd fd(::openat(walk.here.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd) {
            // Only a missing last name is a success: parent and name are filled in and self stays
            // empty, so that a caller can create the entry. Callers that need an existing entry
            // must test exists() as well as the result.
            if (errno != ENOENT || !final)
                return errno;
            out.parent = std::move(walk.here);
            out.self.reset();
            out.st = {};
            out.share = out.pinned = false;
            out.path = join_levels(stack);
            out.path += (out.path == "/" ? "" : "/") + part;
            out.name = std::move(part);
            return 0;
        }
        if (::fstat(fd.get(), &st) != 0)
            return errno;
        if (hidden_object(dir, walk.here.get(), st)) {
            hidden = true;
            return ENOENT;
        }
        if (S_ISLNK(st.st_mode) && (!final || last == Last::follow)) {
            if (++links > kMaxLinks)
                return ELOOP;
            char target[qg::kPathSize];
            ssize_t length = ::readlinkat(fd.get(), "", target, sizeof target);
            // A target that fills the buffer may have been cut short, and following part of a path
            // could lead to another file, so it is an error.
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
                return length == 0 ? ENOENT : (length < 0 ? errno : ENAMETOOLONG);
            std::string_view text(target, static_cast<std::size_t>(length));
            if (text.front() == '/') {
                if (int error = restart(walk))
                    return error;
            }
            // The target goes before what is left: for "a/link/c" with link pointing to "x/y" the
            // queue becomes x, y, c. An absolute target has just restarted the walk at the top; a
            // relative one goes on from the folder holding the link.
            split_into(text, pending, true);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The depth grows only while each name matches the share folder's path in order. For
            // /mnt/us, "mnt" below "/" gives 1 and "us" below that gives 2, the share folder
            // itself. One name that differs gives -1, which every folder below it keeps. It is
            // worked out before the push, which may move dir and empties part.
            int depth = dir.depth >= 0 && dir.depth < share_depth &&
                                fat_may_name(part, hidden_.parent_path[static_cast<std::size_t>(dir.depth)])
                            ? dir.depth + 1
                            : -1;
            stack.push_back(Level{std::move(part), st, depth});
            walk.here = std::move(fd);
            continue;
        }
        if (!final)
            return ENOTDIR;
        out.parent = std::move(walk.here);
        out.self = std::move(fd);
        out.st = st;
        out.share = out.pinned = false;
        out.path = join_levels(stack);
        out.path += (out.path == "/" ? "" : "/") + part;
        out.name = std::move(part);
        return 0;
    }

    // The path ends in a directory (possibly the top itself).
    const Level& here = stack.back();
    out.path = join_levels(stack);
    out.st = here.st;
    out.share = is_share(here);
    out.pinned = hidden_.active && (here.depth >= 0 || std::find(hidden_.ancestors.begin(), hidden_.ancestors.end(),
                                                                 identity_of(here.st)) != hidden_.ancestors.end());
    // The top has no parent inside the tree, so it stands as its own parent under the name ".",
    // which callers test for to refuse removing or renaming it.
    if (stack.size() == 1) {
        out.name = ".";
        out.self = std::move(walk.here);
        return dup_fd(out.self.get(), out.parent);
    }
    out.name = here.name;
    // The parent is opened first, because open_level() may climb from walk.here, which the next
    // step gives away.
    if (int error = open_level(walk, stack.size() - 2, out.parent))
        return error;
    out.self = std::move(walk.here);
    return 0;
}

int Tree::resolve(std::string_view client_path, Last last, Entry& out) const
{
    bool hidden;
    return walk(client_path, last, out, hidden);
}

bool Tree::reaches_hidden(std::string_view client_path) const
{
    Entry entry;
    bool hidden;
    walk(client_path, Last::follow, entry, hidden);
    return hidden;
}

int Tree::change_dir(std::string_view client_path)
{
    Entry entry;
    if (int error = resolve(client_path, Last::follow, entry))
        return error;
    if (!entry.exists())
        return ENOENT;
    if (!S_ISDIR(entry.st.st_mode))
        return ENOTDIR;
    // The session must be allowed to enter it, as the kernel would demand.
    if (::faccessat(entry.self.get(), ".", X_OK, AT_EACCESS) != 0)
        return errno;
    // The current folder is kept as a path, not a descriptor: a relative path walks it again from
    // the top, with the same checks, and fails once the folder is gone.
    cwd_ = entry.path;
    return 0;
}

}  // namespace qg::servers
