#pragma once

#include "tree.hpp"

#include <string>

namespace qg::servers {

// The installation this program runs from: the parent of the folder that
// holds it. Guests (anonymous FTP sessions, browsers) must never see or
// touch it, nor the staged and retired trees beside it, or a guest could
// replace its programs or the SSH keys in its state folder. root is the
// folder the guests get; it must lie outside the installation. service and
// root_name word the refusal: "refusing SERVICE: ROOT_NAME ROOT lies inside
// the installation TREE".
int find_installation(const char* service, const char* root_name, const std::string& root, HiddenTree& out);

}  // namespace qg::servers
