#pragma once

#include <libssh/libssh.h>

namespace qg::ssh {

// Owns a libssh key.
struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};

// Reads a private key (OpenSSH or PEM container, no passphrase) from a
// regular file of at most 1 MiB, not following a final symbolic link.
// Complains and returns -1 when the file is missing, unreadable, too large
// or holds no key.
int load_private_key(const char* path, ssh_key* key);

// "SHA256:..." as ssh-keygen -l prints it, into out; -1 on failure.
int key_fingerprint(ssh_key key, char* out, unsigned size);

}  // namespace qg::ssh
