#pragma once

#include <cstddef>

namespace qg {

// Creates path exclusively (never through a symbolic link) with mode 0600,
// writes all bytes and flushes them to storage before closing.
int write_update_file(const char* path, const void* bytes, std::size_t length);

// Gives an extracted program mode 0755. FAT storage keeps no modes: there
// chmod fails (EPERM, ENOSYS, EOPNOTSUPP) or changes nothing and the mount
// decides, so a program the mount already shows as readable and runnable
// by everyone (the read and execute bits of 0755) is accepted as it is.
// Otherwise the storage is to blame, not the package.
int make_update_program(const char* path);

}  // namespace qg
