/*
 * Draws up to 64 bytes from OpenSSL's generator and spells each as two hex digits.
 */
#include "foundation/random_hex.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace qg {

bool random_hex(char* out, std::size_t bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char bits[64];
    // A refused size or a failed draw leaves out untouched, without even a NUL.
    if (bytes > sizeof bits || RAND_bytes(bits, static_cast<int>(bytes)) != 1)
        return false;
    for (std::size_t i = 0; i < bytes; ++i) {
        out[2 * i] = kHex[bits[i] >> 4];
        out[2 * i + 1] = kHex[bits[i] & 15];
    }
    out[2 * bytes] = '\0';
    OPENSSL_cleanse(bits, sizeof bits);
    return true;
}

}  // namespace qg
