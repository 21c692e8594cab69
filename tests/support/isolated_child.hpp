#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qgtest {

// Runs body in a forked child inside fresh namespaces (clone flags such as
// CLONE_NEWNET | CLONE_NEWNS) and returns the text it returned. An
// unprivileged caller gets a user namespace in which it is root, so network
// and mount changes work without the superuser and never touch the
// machine. Mounts made in a new mount namespace stay private to it.
// Returns nullopt when the system does not allow such namespaces (the test
// skips then).
std::optional<std::string> run_isolated(int clone_flags, const std::function<std::string()>& body);

// Runs body in a forked child under another account (needs the superuser)
// and returns the text it returned, or a description of what failed.
std::string run_as(uid_t uid, gid_t gid, const std::function<std::string()>& body);

// For use inside body: runs shell commands in order; returns "" when all
// succeed, otherwise a description of the failures.
std::string shell(std::initializer_list<std::string> commands);

}  // namespace qgtest
