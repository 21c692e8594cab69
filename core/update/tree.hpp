#pragma once

#include <cstddef>

namespace qg {

// Removes a file, a symbolic link or a whole directory tree. A missing path
// is success; a failed entry fails the whole removal but the walk goes on.
// Reports nothing of its own.
int remove_tree(const char* path);

// Copies a regular file, a symbolic link or a directory tree to a
// destination that must not exist yet, with the source's permission bits
// (the umask applies). Regular files are flushed to storage. Stops at the
// first failure; reports only "path too long".
int copy_tree(const char* source, const char* destination);

// Reads a whole regular file of fewer than capacity bytes, opened without
// following a symbolic link, and terminates it with a zero byte. Fails
// without a report when the file is missing, too large, unreadable or holds
// a zero byte.
int read_small_file(const char* path, char* buffer, std::size_t capacity);

}  // namespace qg
