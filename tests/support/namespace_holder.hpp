#pragma once

#include "support/process.hpp"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qgtest {

// Starts argv, a command that sets up namespaces of its own, prints
// "ready" and sleeps: the process that keeps them alive. It dies with the
// test, even one that crashed. Throws when the setup fails.
std::unique_ptr<Child> start_namespace_holder(const std::vector<std::string>& argv);

// argv run in the user and network namespaces of holder (and its mount
// namespace with mount) under the caller's own user and group id.
std::vector<std::string> as_caller_in(pid_t holder, bool mount, const std::vector<std::string>& argv);
// The same as root of the holder's user namespace, with its capabilities.
std::vector<std::string> as_root_in(pid_t holder, bool mount, const std::vector<std::string>& argv);

}  // namespace qgtest
