/*
 * Mints, compares and ends the secrets that let a browser in: one PIN, and two lists of random
 * keys, the tokens and the sessions. Both lists go through the same helpers, which add at the end
 * and drop from the front when full. A token is gone once used, while a session lasts until it is
 * closed or pushed out. start must succeed before the PIN is handed out or compared.
 */
#include "access_keys.hpp"

#include "foundation/random_hex.hpp"
#include "foundation/report.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace qg::web {

namespace {

using Key = AccessKeys::Key;

// Tokens and sessions share one key type and random_key, so their lengths must agree.
static_assert(kSessionLength == kWebTokenLength);

void wipe(std::vector<Key>& keys)
{
    if (!keys.empty())
        OPENSSL_cleanse(keys.data(), keys.size() * sizeof(Key));
    keys.clear();
}

// Removes the key at position, wiping it.
void drop(std::vector<Key>& keys, std::vector<Key>::iterator position)
{
    OPENSSL_cleanse(position->data(), position->size());
    keys.erase(position);
}

std::vector<Key>::iterator find(std::vector<Key>& keys, std::string_view text)
{
    return std::find_if(keys.begin(), keys.end(),
                        [&](const Key& key) { return same_secret(std::string_view(key.data()), text); });
}

// The pointer returned leads into the list and holds only until the list next changes.
const char* add(std::vector<Key>& keys, std::size_t most)
{
    Key key;
    // Made before the oldest is dropped, so that a failure costs nobody their key.
    if (random_key(key) != 0)
        return nullptr;
    if (keys.size() >= most)
        drop(keys, keys.begin());
    keys.push_back(key);
    OPENSSL_cleanse(key.data(), key.size());
    return keys.back().data();
}

}  // namespace

int random_key(Key& out)
{
    // Each random byte gives two hex digits, hence half the length.
    if (!random_hex(out.data(), kWebTokenLength / 2))
        return report_error("no randomness for the browser service's keys");
    return 0;
}

bool same_secret(std::string_view a, std::string_view b)
{
    // The lengths are compared first, because the comparison reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

AccessKeys::~AccessKeys()
{
    OPENSSL_cleanse(pin_, sizeof pin_);
    wipe(tokens_);
    wipe(sessions_);
}

int AccessKeys::start()
{
    // Below the largest multiple of a million, so every PIN is as likely.
    constexpr std::uint32_t kFair = 4'294'000'000u;
    std::uint32_t value;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
            return report_error("no randomness for the browser service's PIN");
    } while (value >= kFair);
    // Zeros are kept in front: a value of 1234000042 gives 000042.
    std::snprintf(pin_, sizeof pin_, "%06u", static_cast<unsigned>(value % 1'000'000u));
    OPENSSL_cleanse(&value, sizeof value);
    return 0;
}

const char* AccessKeys::token_for(std::string_view old)
{
    // An old token that was used or pushed out is not found and gets a new one in its place.
    auto found = old.empty() ? tokens_.end() : find(tokens_, old);
    if (found != tokens_.end())
        return found->data();
    return add(tokens_, kMaxTokens);
}

bool AccessKeys::use_token(std::string_view token)
{
    auto found = find(tokens_, token);
    if (token.size() != kWebTokenLength || found == tokens_.end())
        return false;
    // Dropped before the answer, so the same token fails the second time.
    drop(tokens_, found);
    return true;
}

bool AccessKeys::pin_matches(std::string_view pin) const
{
    return pin.size() == kWebPinDigits && same_secret(pin, std::string_view(pin_, kWebPinDigits));
}

const char* AccessKeys::open_session() { return add(sessions_, kMaxSessions); }

bool AccessKeys::has_session(std::string_view cookie) const
{
    return cookie.size() == kSessionLength &&
           std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const Key& key) { return same_secret(std::string_view(key.data()), cookie); });
}

void AccessKeys::close_session(std::string_view cookie)
{
    auto found = find(sessions_, cookie);
    if (found != sessions_.end())
        drop(sessions_, found);
}

}  // namespace qg::web
