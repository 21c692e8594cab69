#pragma once

#include "settings/settings.hpp"

#include <cstddef>
#include <span>

namespace qg {

inline constexpr std::size_t kFingerprintTextSize = 128;
// What the reader application shows until the first SSH start made a key.
inline constexpr char kFingerprintPlaceholder[] = "Created when SSH starts.";

// Runs "bin/dropbearkey -y -f STATE_DIR/host_ed25519" with the caller's
// standard output and error.
int print_fingerprint(const Settings& settings);

// The same program's standard output, NUL-terminated and cut to size - 1
// bytes. The rest of the output is still read, so the program never blocks.
// A size of 0, a failing pipe or fork give -1 without a report.
int read_host_public_key(const Settings& settings, char* buffer, std::size_t size);

// Replaces text with the "SHA256:..." line of the host key when a key
// exists and its fingerprint can be read; otherwise leaves it alone.
// Reports nothing to the user.
void host_key_fingerprint(const Settings& settings, std::span<char, kFingerprintTextSize> text);

}  // namespace qg
