#pragma once

#include "reply.hpp"

#include "tree.hpp"
#include "foundation/unique_fd.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qg::web {

// The files API on a tree (servers/common/tree.hpp): every path a browser
// names is walked below the top, with the installation hidden, and checked
// first (names.hpp).

// {"path":"/a","entries":[{"name":"x","dir":true,"size":0,"mtime":N},...]}:
// folders first, then files, each by name; dot names and hidden entries
// are left out.
Reply list_folder(const servers::Tree& tree, std::string_view path);

// A file to send: its open descriptor, size and name.
struct Download {
    UniqueFd file;
    std::uint64_t size = 0;
    std::string name;
};
// 0 with the file, or -1 with the refusal.
int open_download(const servers::Tree& tree, std::string_view path, Download& out, Reply& refused);

Reply make_folder(const servers::Tree& tree, std::string_view path);
// A file, a link or an empty folder.
Reply remove_entry(const servers::Tree& tree, std::string_view path);

// Makes what was made or removed in folder last (fsync of the folder):
// 0, or an errno value.
int sync_folder(int folder);

// 0 with the walked entry, or -1 with the refusal: the path checked, then
// walked. last says whether a final symbolic link is followed.
int walk_checked(const servers::Tree& tree, std::string_view path, bool new_name, servers::Tree::Last last,
                 servers::Entry& out, Reply& refused);

}  // namespace qg::web
