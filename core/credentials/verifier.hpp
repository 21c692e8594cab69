#pragma once

#include "settings/settings.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace qg {

// "qg1$ITERATIONS$SALT$KEY\n": PBKDF2-HMAC-SHA256 over the password bytes,
// 16-byte salt and 32-byte key as lower-case hex.
inline constexpr int kVerifierIterations = 210000;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kVerifierLineSize = 109;  // as written by set_password
inline constexpr std::size_t kPasswordMin = 12;
inline constexpr std::size_t kPasswordMax = 1024;

// The verifier file of a service word ("ssh" or "ftp"), or nullptr.
const char* verifier_file_name(std::string_view service);

// Derives the verifier line for password with the given salt into line
// (kVerifierLineSize + 1 bytes with the terminator). -1 when the derivation
// fails; reports nothing. The key is wiped before returning.
int format_verifier(std::string_view password, std::span<const unsigned char, kSaltSize> salt,
                    std::span<char, kVerifierLineSize + 1> line);

// Stores a new verifier for the service in settings.state_dir, replacing
// the old file atomically.
int set_password(const Settings& settings, const char* service, const char* password);

// True when the service's verifier file is a non-empty regular file.
bool password_configured(const Settings& settings, const char* service);

// The servers' side: true exactly when password matches the verifier line
// in the file at path. A missing, oversized or malformed file matches
// nothing. Reports nothing.
bool password_matches(const char* path, std::string_view password);

}  // namespace qg
