/*
 * Decodes a refusal sent before login byte by byte at fixed offsets, and checks which algorithm
 * name is pulled from key exchange error texts.
 */
#include "door_refusal.hpp"
#include "login_notes.hpp"

#include <gtest/gtest.h>

namespace {

std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    // Most significant byte first. Without the cast, a byte from 0x80 up could sign-extend where
    // char is signed and overwrite the higher bits.
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The banner line, then a whole unencrypted packet: length, padding of at
// least four bytes to a multiple of eight, SSH_MSG_DISCONNECT with reason 1,
// the description and an empty language tag.
TEST(DoorRefusal, IsTheBannerAndOneDisconnectPacket)
{
    const std::string text = qg::ssh::penalty_text(12);
    EXPECT_EQ(text, "too many failed logins from your address; try again in 12 s");
    std::string bytes = qg::ssh::door_refusal(text);
    std::size_t line_end = bytes.find("\r\n");
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(bytes.rfind("SSH-2.0-", 0), 0u);
    std::string packet = bytes.substr(line_end + 2);
    std::uint32_t length = u32_at(packet, 0);
    // The length field doesn't count its own four bytes, but the multiple of eight below includes
    // them.
    ASSERT_EQ(packet.size(), 4 + length);
    EXPECT_EQ(packet.size() % 8, 0u);
    auto padding = static_cast<unsigned char>(packet[4]);
    EXPECT_GE(padding, 4u);
    EXPECT_EQ(packet[5], 1);
    EXPECT_EQ(u32_at(packet, 6), 1u);
    ASSERT_EQ(u32_at(packet, 10), text.size());
    EXPECT_EQ(packet.substr(14, text.size()), text);
    EXPECT_EQ(u32_at(packet, 14 + text.size()), 0u);
    // The 59-byte text puts 77 bytes before the padding. Three more would reach 80 but fall under
    // the minimum of four, so the smallest fit is 11, making 88.
    EXPECT_EQ(14 + text.size() + 4 + padding, packet.size());
}

TEST(LoginNotes, TheClientsOfferFromAKeyExchangeError)
{
    struct Case {
        const char* error;
        const char* offered;
    };
    // Only the first name in the client's list is expected, never the server's; an error without
    // lists gives an empty result.
    const Case cases[] = {
        {"kex error : no match for method server host key algo: server [ssh-ed25519], client [ssh-rsa]", "ssh-rsa"},
        {"kex error : no match for method kex algos: server [curve25519-sha256], client "
         "[diffie-hellman-group14-sha1,ext-info-c,kex-strict-c-v00@openssh.com]",
         "diffie-hellman-group14-sha1"},
        {"Socket error: disconnected", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qg::ssh::offered_algorithms(c.error), c.offered) << c.error;
}

}  // namespace
