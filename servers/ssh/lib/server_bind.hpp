#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <memory>
#include <string>

namespace qg::ssh {

struct BindDeleter {
    void operator()(ssh_bind bind) const { ssh_bind_free(bind); }
};
using Bind = std::unique_ptr<ssh_bind_struct, BindDeleter>;

// The libssh server side every connection is taken with: modern algorithms
// only, and the ed25519 host key read from host_key. Made once, in the
// listener, before it forks: its connections' processes share it and
// OpenSSL's tables. Needs ssh_init() in this process first. Complains and
// returns -1 when the key cannot be used.
int make_bind(const std::string& host_key, Bind& bind);

}  // namespace qg::ssh
