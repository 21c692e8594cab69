#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace qgtest {

// Runs body in a forked child inside fresh namespaces (clone flags such as
// CLONE_NEWNET | CLONE_NEWNS) and returns the text it returned. An
// unprivileged caller gets a user namespace in which it is root, so network
// and mount changes work without the superuser and never touch the
// machine. Mounts made in a new mount namespace stay private to it.
// Returns nullopt when the system does not allow such namespaces (the test
// skips then).
std::optional<std::string> run_isolated(int clone_flags, const std::function<std::string()>& body);

// For use inside body: runs shell commands in order; returns "" when all
// succeed, otherwise a description of the failures.
std::string shell(std::initializer_list<std::string> commands);

}  // namespace qgtest
