#pragma once

#include "support/install_root.hpp"
#include "support/process.hpp"

#include <pwd.h>
#include <string>
#include <vector>

namespace qgtest {

// Runs bin/quillgate of the root with "--root ROOT" and the given words.
inline RunResult quillgate(const InstallRoot& root, const std::vector<std::string>& words,
                           const RunOptions& options = {})
{
    std::vector<std::string> argv = {root.path("bin/quillgate"), "--root", root.path()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, options);
}

// The account name of the effective user.
std::string current_account();
// The suite's unprivileged test account, or nobody where it does not exist:
// whom the superuser cases hand files and sessions to.
struct passwd* unprivileged_account();

}  // namespace qgtest
