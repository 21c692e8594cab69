#include "door_refusal.hpp"

#include <cstdint>
#include <libssh/libssh.h>

namespace qg::ssh {

namespace {

constexpr unsigned char kMsgDisconnect = 1;
constexpr std::uint32_t kHostNotAllowed = 1;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMinPadding = 4;

void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

void put_string(std::string& out, std::string_view text)
{
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

}  // namespace

std::string penalty_text(unsigned seconds)
{
    return "too many failed logins from your address; try again in " + std::to_string(seconds) + " s";
}

std::string door_refusal(std::string_view description)
{
    // The banner the connections' libssh sends, so that the refusal comes
    // from the same server.
    std::string out = "SSH-2.0-libssh_" + std::to_string(LIBSSH_VERSION_MAJOR) + "." +
                      std::to_string(LIBSSH_VERSION_MINOR) + "." + std::to_string(LIBSSH_VERSION_MICRO) + "\r\n";
    std::string payload(1, static_cast<char>(kMsgDisconnect));
    put_u32(payload, kHostNotAllowed);
    put_string(payload, description);
    put_string(payload, "");  // language tag
    // packet_length, padding_length, payload and padding fill whole blocks.
    std::size_t padding = kBlock - (4 + 1 + payload.size()) % kBlock;
    if (padding < kMinPadding)
        padding += kBlock;
    put_u32(out, static_cast<std::uint32_t>(1 + payload.size() + padding));
    out += static_cast<char>(padding);
    out += payload;
    // Unencrypted, the padding need not be random.
    out.append(padding, '\0');
    return out;
}

}  // namespace qg::ssh
