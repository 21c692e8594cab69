#pragma once

#include "access_keys.hpp"

#include "foundation/unique_fd.hpp"

#include <string>

namespace qg::web {

// The socket on which the session's owner asks for the PIN and a token
// (web/access.hpp): a stream socket at path, mode 0600, so that only the
// account that started the service reaches it. A socket left there by an
// earlier run is replaced. 0, or -1 after a report.
int open_access_socket(const std::string& path, UniqueFd& out);

// Answers every connection waiting on listener, one line each. The askers
// are the owner's own programs, which send their line at once; one that
// does not is dropped after a moment.
void answer_access(int listener, AccessKeys& keys);

}  // namespace qg::web
