#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace qg {

inline constexpr std::size_t kPathSize = 4096;

// Writes "DIR/NAME" into out; false when it does not fit. Reports nothing,
// for callers that must stay silent.
bool fits_path(char* out, std::size_t size, const char* dir, const char* name);

template <std::size_t N>
bool fits_path(char (&out)[N], const char* dir, const char* name)
{
    return fits_path(out, N, dir, name);
}

// Writes "DIR/NAME" into out; "path too long" when it does not fit.
int join_path(char* out, std::size_t size, const char* dir, const char* name);

template <std::size_t N>
int join_path(char (&out)[N], const char* dir, const char* name)
{
    return join_path(out, N, dir, name);
}

// The names along path, without empty and "." parts: "/a//b/./c" gives
// a, b, c.
std::vector<std::string> path_components(std::string_view path);

// lstat of the last component of path, however the path goes on: slashes
// and "." components after a name ("link/", "link/.") would make lstat
// follow a symbolic link there. -1 with errno set, as lstat.
int lstat_last_component(const char* path, struct stat* st);

// Creates path with mode 0700 when missing, then requires a real directory
// owned by the effective user with no group or other permission bits.
int ensure_private_dir(const char* path);

}  // namespace qg
