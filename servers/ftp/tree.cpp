/*
 * Resolves a client's path below one top directory without letting the kernel follow links or
 * "..": each part is opened from its parent's descriptor, and links are expanded by hand.
 * Tree::open must succeed first, since it sets the top, the hidden tree and the working directory
 * that resolve reads. change_dir runs on resolve and keeps the resolved path. Results are 0 or an
 * errno value.
 */
#include "tree.hpp"

#include "foundation/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace qg::ftp {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Empty and "." parts are dropped, so "a//./b/" gives a, b; ".." stays for the walk to handle.
// With front, the parts go ahead of what is already pending, in their own order.
void split_into(std::string_view path, std::deque<std::string>& out, bool front)
{
    std::deque<std::string> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    if (front)
        out.insert(out.begin(), parts.begin(), parts.end());
    else
        out.insert(out.end(), parts.begin(), parts.end());
}

struct Level {
    UniqueFd fd;
    std::string name;
    struct stat st;
};

std::string join_levels(const std::vector<Level>& stack)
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

int Tree::open(const std::string& top, const std::string& cwd, const HiddenTree& hidden)
{
    top_.reset(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top_ || ::fstat(top_.get(), &top_st_) != 0)
        return errno;
    hidden_ = hidden;
    if (this->hidden(identity_of(top_st_)))
        return ENOENT;
    // A relative cwd is resolved against this, so it must be set before change_dir.
    cwd_ = "/";
    return change_dir(cwd);
}

bool Tree::hidden(Identity dir, std::string_view name) const
{
    if (!hidden_.active || dir != hidden_.parent)
        return false;
    std::string_view base = hidden_.base;
    // With base "books", "books" and "books-ota-1" are hidden but "books-old" is not. The second
    // substr cannot throw: it runs only when name begins with base.
    return name == base || (name.substr(0, base.size()) == base && name.substr(base.size()).starts_with("-ota-"));
}

bool Tree::pinned(Identity self) const
{
    return hidden_.active && std::find(hidden_.ancestors.begin(), hidden_.ancestors.end(), self) != hidden_.ancestors.end();
}

int Tree::resolve(std::string_view client_path, Last last, Entry& out) const
{
    // openat would stop at a NUL while the hidden check compares the whole part; both must see the
    // same name.
    if (client_path.find('\0') != std::string_view::npos)
        return EINVAL;
    std::deque<std::string> pending;
    if (client_path.empty() || client_path.front() != '/')
        split_into(cwd_, pending, false);
    split_into(client_path, pending, false);

    std::vector<Level> stack;
    auto restart = [&]() -> int {
        stack.clear();
        Level top;
        top.st = top_st_;
        if (int error = dup_fd(top_.get(), top.fd))
            return error;
        stack.push_back(std::move(top));
        return 0;
    };
    if (int error = restart())
        return error;

    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            // At the top ".." stays put. Otherwise it leaves the directory really reached: if /a/l
            // links to /b/c, "/a/l/.." is /b.
            if (stack.size() > 1)
                stack.pop_back();
            continue;
        }
        bool final = pending.empty();
        Level& dir = stack.back();
        if (hidden(identity_of(dir.st), part))
            return ENOENT;
        UniqueFd fd(::openat(dir.fd.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd) {
            // Only a missing last part counts as success, with self empty and parent, path and
            // name set, so callers must test for existence.
            if (errno != ENOENT || !final)
                return errno;
            if (int error = dup_fd(dir.fd.get(), out.parent))
                return error;
            out.self.reset();
            out.st = {};
            out.path = join_levels(stack);
            out.path += (out.path == "/" ? "" : "/") + part;
            out.name = std::move(part);
            return 0;
        }
        if (::fstat(fd.get(), &st) != 0)
            return errno;
        if (hidden(identity_of(st)))
            return ENOENT;
        if (S_ISLNK(st.st_mode) && (!final || last == Last::follow)) {
            if (++links > kMaxLinks)
                return ELOOP;
            char target[qg::kPathSize];
            ssize_t length = ::readlinkat(fd.get(), "", target, sizeof target);
            // A full buffer may mean a cut target, so it is refused; an empty target must not
            // reach front() below.
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
                return length == 0 ? ENOENT : (length < 0 ? errno : ENAMETOOLONG);
            std::string_view text(target, static_cast<std::size_t>(length));
            // An absolute target starts again at the top, not at the system's root. A relative one
            // goes on from the directory holding the link, since the link itself was never pushed.
            if (text.front() == '/') {
                if (int error = restart())
                    return error;
            }
            split_into(text, pending, true);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            stack.push_back(Level{std::move(fd), std::move(part), st});
            continue;
        }
        if (!final)
            return ENOTDIR;
        if (int error = dup_fd(dir.fd.get(), out.parent))
            return error;
        out.self = std::move(fd);
        out.st = st;
        out.path = join_levels(stack);
        out.path += (out.path == "/" ? "" : "/") + part;
        out.name = std::move(part);
        return 0;
    }

    // The path ends in a directory (possibly the top itself).
    out.path = join_levels(stack);
    out.st = stack.back().st;
    out.self = std::move(stack.back().fd);
    if (stack.size() == 1) {
        out.name = ".";
        // Nothing above the top is handed out: its parent is the top itself. The copy is made from
        // out.self because the level's descriptor has been moved there.
        return dup_fd(out.self.get(), out.parent);
    }
    out.name = stack.back().name;
    return dup_fd(stack[stack.size() - 2].fd.get(), out.parent);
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
    // Reached only when every check has passed, so a failed change keeps the old directory.
    cwd_ = entry.path;
    return 0;
}

}  // namespace qg::ftp
