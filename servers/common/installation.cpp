/*
 * Works out which folder tree the running program belongs to, records the identities of that tree
 * and the folders above it, and refuses a guest root inside it. The record is filled before the
 * final walk, which takes it as input.
 */
#include "installation.hpp"

#include "foundation/paths.hpp"
#include "foundation/report.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace qg::servers {

namespace {

// Expects an absolute path: "/a/b" gives "/a", and both "/a" and "/" give "/".
std::string parent_of(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int find_installation(const char* service, const char* root_name, const std::string& root, HiddenTree& out)
{
    char exe[PATH_MAX];
    if (::realpath("/proc/self/exe", exe) == nullptr)
        return report_error("cannot locate the running program: %s", std::strerror(errno));
    // Drops the program's name and then its folder: "/a/b/bin/server" gives "/a/b".
    std::string tree = parent_of(parent_of(exe));
    if (tree == "/")
        return report_error("refusing %s: the server is not installed in a folder of its own", service);
    struct stat tree_st, parent_st;
    if (::stat(tree.c_str(), &tree_st) != 0 || ::stat(parent_of(tree).c_str(), &parent_st) != 0)
        return report_error("cannot examine %s: %s", tree.c_str(), std::strerror(errno));
    // Starts at the parent and includes "/". The test for "/" ends the loop, as parent_of would
    // return "/" forever. A folder that cannot be examined is left out.
    for (std::string dir = parent_of(tree);; dir = parent_of(dir)) {
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0)
            out.ancestors.push_back(identity_of(st));
        if (dir == "/")
            break;
    }
    out.active = true;
    out.tree = identity_of(tree_st);
    out.parent = identity_of(parent_st);
    out.base = tree.substr(tree.find_last_of('/') + 1);
    out.parent_path = path_components(parent_of(tree));
    // Walked the way sessions walk, so that no spelling of a path into the
    // installation (other case, short name) passes as another folder.
    Tree whole;
    if (int error = whole.open("/", "/", "/", out))
        return report_error("cannot examine /: %s", std::strerror(error));
    if (whole.reaches_hidden(root))
        return report_error("refusing %s: %s %s lies inside the installation %s", service, root_name, root.c_str(),
                            tree.c_str());
    return 0;
}

}  // namespace qg::servers
