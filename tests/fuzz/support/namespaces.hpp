#pragma once

namespace fuzz {

// Moves the calling process into new namespaces of the given kinds
// (CLONE_NEWNS, CLONE_NEWNET), inside a user namespace of its own where it
// is root unless it is the superuser already. False when that fails.
bool enter_namespaces(int kinds);

}  // namespace fuzz
