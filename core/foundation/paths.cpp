/*
 * Joins, splits and checks paths. join_path is fits_path with a report added, so both share one
 * length rule. lstat_last_component and ensure_private_dir look at the file system, and both use
 * lstat so that a symbolic link is seen as itself.
 */
#include "foundation/paths.hpp"

#include "foundation/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

bool fits_path(char* out, std::size_t size, const char* dir, const char* name)
{
    int length = std::snprintf(out, size, "%s/%s", dir, name);
    // snprintf returns the full length even when it cuts: "/tmp" and "abc" need 8 characters,
    // which a size of 8 refuses because the terminator needs a ninth.
    return length >= 0 && static_cast<std::size_t>(length) < size;
}

int join_path(char* out, std::size_t size, const char* dir, const char* name)
{
    if (!fits_path(out, size, dir, name))
        return report_error("path too long");
    return 0;
}

int lstat_last_component(const char* path, struct stat* st)
{
    std::string_view name(path);
    for (;;) {
        // Endings are peeled one at a time, so "link/./" becomes "link/.", then "link"; the size
        // tests keep "/" from becoming empty.
        if (name.size() > 1 && name.ends_with('/'))
            name.remove_suffix(1);
        else if (name.size() > 2 && name.ends_with("/."))
            name.remove_suffix(2);
        else
            break;
    }
    char trimmed[kPathSize];
    if (name.size() >= sizeof trimmed) {
        errno = ENAMETOOLONG;
        return -1;
    }
    name.copy(trimmed, name.size());
    trimmed[name.size()] = '\0';
    return ::lstat(trimmed, st);
}

int ensure_private_dir(const char* path)
{
    if (::mkdir(path, 0700) != 0 && errno != EEXIST)
        return report_error("mkdir %s: %s", path, std::strerror(errno));
    struct stat st;
    // An existing path passes mkdir's EEXIST, so type, owner and mode are checked here whoever
    // created it.
    if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return report_error("%s must be an owned, private directory", path);
    return 0;
}

std::vector<std::string> path_components(std::string_view path)
{
    std::vector<std::string> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        // ".." is kept as a part and not resolved: "a/../b" gives a, .., b.
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace qg
