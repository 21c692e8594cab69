#pragma once

#include "web/access.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace qg::web {

// At most this many tokens wait unused; a new one pushes out the oldest.
inline constexpr std::size_t kMaxTokens = 8;
// At most this many browsers stay logged in; a new login ends the oldest.
inline constexpr std::size_t kMaxSessions = 32;
// A session cookie: 128 random bits in lower-case hex, like a token.
inline constexpr std::size_t kSessionLength = 32;
inline constexpr char kSessionCookie[] = "qg_session";

// What lets a browser in while the service runs: the PIN, minted at start,
// the one-time tokens handed out on the access socket, and the sessions
// of the browsers logged in. They live in this process's memory only and
// die with it; everything is wiped when it goes.
class AccessKeys {
public:
    using Key = std::array<char, kWebTokenLength + 1>;

    AccessKeys() = default;
    AccessKeys(const AccessKeys&) = delete;
    AccessKeys& operator=(const AccessKeys&) = delete;
    ~AccessKeys();

    // Mints the PIN: 0, or -1 after a report when there is no randomness.
    int start();
    const char* pin() const { return pin_; }

    // The token the reader shows: old while it is waiting unused, else a
    // new one. Null after a report when none can be minted.
    const char* token_for(std::string_view old);
    // True once, for a waiting token, which dies.
    bool use_token(std::string_view token);
    bool pin_matches(std::string_view pin) const;

    // A new session; null after a report when none can be minted.
    const char* open_session();
    bool has_session(std::string_view cookie) const;
    void close_session(std::string_view cookie);

private:
    char pin_[kWebPinDigits + 1] = {};
    std::vector<Key> tokens_;    // oldest first
    std::vector<Key> sessions_;  // oldest first
};

// Fills out with hex of 128 random bits and a NUL: 0, or -1 after a report.
int random_key(AccessKeys::Key& out);

// Equal in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qg::web
