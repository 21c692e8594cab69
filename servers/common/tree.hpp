#pragma once

#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace qg::servers {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

inline Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The server's own installation and its "-ota-" siblings (staged and old
// trees): entries named base or base-ota-* inside the folder that holds the
// tree (the share folder), and the tree itself wherever it shows up. The
// share folder is known by identity and, because FUSE drivers for FAT give
// each spelling of a path its own inode number, also by its path compared
// the way FAT compares names; so are the folders above it.
struct HiddenTree {
    bool active = false;
    Identity parent;
    Identity tree;
    std::string base;
    std::vector<std::string> parent_path;  // the share folder's path, one name per component
    // The folders above the tree: renaming one would move the installation
    // away from its path and let a new tree take its place there.
    std::vector<Identity> ancestors;
};

// What a client path names: the directory holding it and the name inside,
// ready for the *at() calls. Nothing here follows a symbolic link again.
struct Entry {
    UniqueFd parent;      // O_PATH descriptor of the containing directory
    UniqueFd self;        // O_PATH descriptor of the entry itself, when it exists
    std::string name;     // one component, or "." for the tree's top
    std::string path;     // the client's view, absolute, no "." or ".."
    struct stat st {};
    bool share = false;   // a directory that holds the hidden installation
    bool pinned = false;  // a folder on the installation's path, which must stay put

    bool exists() const { return static_cast<bool>(self); }
};

// A file tree seen from a top directory. Every client path is walked one
// component at a time below that top: ".." never climbs above it, absolute
// names and absolute symbolic link targets start again at it, and links
// are expanded by the walk itself, so no path can lead out of the tree. The
// kernel's openat2(RESOLVE_IN_ROOT) does the same, but the reader's kernel
// predates it. For an unconfined session the top is simply "/".
class Tree {
public:
    // Opens top (followed once, as given by the configuration) and starts
    // in cwd, a path inside the tree. real_top is where top lies in the
    // file system (it differs from top inside a chroot).
    int open(const std::string& top, std::string_view real_top, const std::string& cwd, const HiddenTree& hidden);

    enum class Last { follow, nofollow };
    // 0, or an errno value (ENOENT also for hidden entries).
    int resolve(std::string_view client_path, Last last, Entry& out) const;
    // True when client_path leads into the hidden installation.
    bool reaches_hidden(std::string_view client_path) const;

    const std::string& cwd() const { return cwd_; }
    // Where the entry lies in the real file system, for the session owner's
    // change notices.
    std::string real_path(const Entry& entry) const;
    int change_dir(std::string_view client_path);

    // True when the entry name (with status st) inside the listed directory
    // dir is part of the hidden installation.
    bool hides(const Entry& dir, std::string_view name, const struct stat& st) const;

private:
    struct Level;
    struct Walk;
    int walk(std::string_view client_path, Last last, Entry& out, bool& hidden) const;
    int restart(Walk& walk) const;
    // A descriptor of the folder at level of the walk, checked to be the one
    // walked through; ESTALE when it is not there any more.
    int open_level(const Walk& walk, std::size_t level, UniqueFd& out) const;
    bool is_share(const Level& dir) const;
    // A name inside the share folder that may reach the tree or a sibling.
    bool names_hidden_entry(std::string_view name) const;
    bool hidden_name(const Level& dir, std::string_view name) const;
    bool hidden_object(const Level& dir, int dir_fd, const struct stat& st) const;

    UniqueFd top_;
    struct stat top_st_ {};
    int top_depth_ = -1;
    std::string cwd_ = "/";
    std::string real_top_;
    HiddenTree hidden_;
};

}  // namespace qg::servers
