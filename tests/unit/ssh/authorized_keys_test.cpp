// authorized_keys lines: which keys they name and what their options allow.
#include "authorized_keys.hpp"

#include <gtest/gtest.h>

using namespace qg::ssh;

namespace {

// Checks the three steps that turn an authorized_keys line into a decision. split_key_line cuts
// the line into options, key type and base64 text, apply_key_options turns the options into a
// KeyGrant for one client address or gives the reason for a refusal in why, and address_matches
// judges an address against a pattern list. The tests call each step directly with literal text,
// so a failure points at one of them.
constexpr const char* kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIBMIVp3Lnj90k6UihHwxiXm87ls3D5Kyaqg9+Er9ZjF7";

TEST(AuthorizedKeyLine, SplitsTypeKeyAndOptions)
{
    KeyLine parts;
    std::string plain = std::string("ssh-ed25519 ") + kKey + " me@laptop";
    ASSERT_TRUE(split_key_line(plain, parts));
    EXPECT_EQ(parts.options, "");
    EXPECT_EQ(parts.type, "ssh-ed25519");
    EXPECT_EQ(parts.base64, kKey);

    // Leading blanks, the tab and the trailing carriage return are dropped, but the blank between
    // the quotes stays: cutting at the first blank would end the options inside the command.
    std::string with_options = std::string("  command=\"echo a b\",no-pty\tssh-rsa ") + kKey + "\r";
    ASSERT_TRUE(split_key_line(with_options, parts));
    EXPECT_EQ(parts.options, "command=\"echo a b\",no-pty");
    EXPECT_EQ(parts.type, "ssh-rsa");
    EXPECT_EQ(parts.base64, kKey);
}

TEST(AuthorizedKeyLine, SkipsWhatIsNotAUsableKey)
{
    KeyLine parts;
    for (std::string line : {"", "   ", "# ssh-ed25519 AAAA", "ssh-dss AAAAB3", "ssh-ed25519",
                             "sk-ssh-ed25519@openssh.com AAAA", "no-pty ssh-dss AAAA"})
        EXPECT_FALSE(split_key_line(line, parts)) << line;
}

TEST(AuthorizedKeyOptions, ImplementedOptionsShapeTheGrant)
{
    KeyGrant grant;
    std::string why;
    ASSERT_TRUE(apply_key_options("", "127.0.0.1", grant, why));
    EXPECT_TRUE(grant.pty);
    EXPECT_FALSE(grant.forced_command.has_value());

    ASSERT_TRUE(apply_key_options("restrict,command=\"echo \\\"hi\\\", there\"", "127.0.0.1", grant, why));
    EXPECT_FALSE(grant.pty);
    EXPECT_EQ(grant.forced_command, "echo \"hi\", there");

    // Names match in either case and order counts: RESTRICT takes the terminal away and the later
    // Pty gives it back.
    ASSERT_TRUE(apply_key_options("RESTRICT,Pty,no-port-forwarding,no-agent-forwarding,no-X11-forwarding",
                                  "127.0.0.1", grant, why));
    EXPECT_TRUE(grant.pty);
}

TEST(AuthorizedKeyOptions, AnythingElseRefusesTheLine)
{
    struct Case {
        const char* options;
        const char* why;
    };
    // One unsupported option refuses the line even after a good one such as no-pty.
    for (Case c : {Case{"environment=\"A=1\"", "unsupported option environment"},
                   Case{"no-pty,permitopen=\"host:1\"", "unsupported option permitopen"},
                   Case{"cert-authority", "unsupported option cert-authority"},
                   Case{"command=echo", "malformed options"},
                   Case{"command=\"unterminated", "malformed options"},
                   Case{"from=\"10.*\"", "from=\"10.*\" does not admit 127.0.0.1"}}) {
        KeyGrant grant;
        std::string why;
        EXPECT_FALSE(apply_key_options(c.options, "127.0.0.1", grant, why)) << c.options;
        EXPECT_EQ(why, c.why);
    }
}

TEST(AuthorizedKeyOptions, AddressPatterns)
{
    struct Case {
        const char* patterns;
        const char* address;
        bool admitted;
    };
    for (Case c : {Case{"127.0.0.1", "127.0.0.1", true}, Case{"127.0.0.*", "127.0.0.9", true},
                   Case{"192.168.?.1", "192.168.1.1", true}, Case{"192.168.?.1", "192.168.10.1", false},
                   Case{"10.0.0.0/8", "10.200.3.4", true}, Case{"10.0.0.0/8", "11.0.0.1", false},
                   Case{"192.168.1.128/25", "192.168.1.200", true}, Case{"192.168.1.128/25", "192.168.1.100", false},
                   Case{"*,!192.168.1.5", "192.168.1.5", false}, Case{"*,!192.168.1.5", "192.168.1.6", true},
                   Case{"fe80::/10", "fe80::1", true}, Case{"fe80::/10", "127.0.0.1", false},
                   Case{"10.0.0.0/33", "10.0.0.1", false}, Case{"", "127.0.0.1", false},
                   Case{"!127.0.0.1", "127.0.0.1", false}}) {
        EXPECT_EQ(address_matches(c.patterns, c.address), c.admitted) << c.patterns << " " << c.address;
    }
}

}  // namespace
