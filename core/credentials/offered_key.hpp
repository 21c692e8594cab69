#pragma once

#include "foundation/paths.hpp"
#include "settings/settings.hpp"

#include <cstddef>

namespace qg {

inline constexpr std::size_t kKeyLineSize = 8192;

// A public key the owner copied into the state folder as a file of its own
// (what ssh-keygen names "id_ed25519.pub"), where the line belongs in
// authorized_keys: offered to the owner to authorize, never added unasked.
struct OfferedKey {
    char name[256];              // the file's name in the state folder
    char line[kKeyLineSize];     // "TYPE BASE64 [COMMENT]", without its line end
    char type[64];               // "ssh-ed25519"
    char fingerprint[64];        // "SHA256:" and the digest of the key, as ssh-keygen -l shows it
    char comment[256];           // "" when the line has none
};

// 1 with the first key file ("*.pub", by name) of the state folder whose
// key authorized_keys does not hold yet; 0 when there is none. Only regular
// files of at most one line, not followed through a link, count. Reports
// nothing.
int find_offered_key(const Settings& settings, OfferedKey& out);

// Adds the key's line to authorized_keys (made 0600 when missing), which is
// replaced as a whole, durably. Reports "cannot authorize the key: %s".
int authorize_key(const Settings& settings, const OfferedKey& key);

// True when the state folder holds a folder named authorized_keys, where a
// file of key lines belongs.
bool authorized_keys_is_folder(const Settings& settings);

}  // namespace qg
