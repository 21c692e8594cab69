#include "library/change_notices.hpp"

#include "foundation/fat_names.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qg {

namespace {

// True when typed starts with every component of tree, each compared as FAT
// looks names up.
bool fat_starts_with(const std::vector<std::string>& typed, const std::vector<std::string>& tree)
{
    if (tree.empty() || typed.size() < tree.size())
        return false;
    for (std::size_t i = 0; i < tree.size(); ++i)
        if (!fat_may_name(typed[i], tree[i]))
            return false;
    return true;
}

}  // namespace

int open_change_receiver(const Settings& settings, UniqueFd& out)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fits_path(address.sun_path, sizeof address.sun_path, settings.runtime_dir, kChangesSocketName))
        return report_error("path too long");
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return report_error("cannot open the change notices: %s", std::strerror(errno));
    // The session folder is private and new: nothing else can be there.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0)
        return report_error("cannot open the change notices: %s", std::strerror(errno));
    out = std::move(fd);
    return 0;
}

bool changes_library(const Settings& settings, std::string_view path)
{
    std::vector<std::string> parts = path_components(path);
    // The folders down to the storage are not FAT: their names are exact.
    std::vector<std::string> storage = path_components(kReaderStorage);
    if (path.empty() || path.front() != '/' || parts.size() <= storage.size() ||
        !std::equal(storage.begin(), storage.end(), parts.begin()) || parts.back().front() == '.')
        return false;
    if (fat_starts_with(parts, path_components(settings.state_dir)))
        return false;
    // The installation and its siblings: the tree's own name, or it with
    // "-ota-" and more, inside the folder that holds it.
    std::vector<std::string> tree = path_components(settings.root);
    if (tree.empty())
        return true;
    std::string base = tree.back();
    tree.pop_back();
    if (parts.size() <= tree.size() || (!tree.empty() && !fat_starts_with(parts, tree)))
        return true;
    const std::string& inside = parts[tree.size()];
    return !fat_may_name(inside, base) && !fat_may_name_prefixed(inside, base + "-ota-");
}

}  // namespace qg
