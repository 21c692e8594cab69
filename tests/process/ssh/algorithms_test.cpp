// Only modern algorithms are offered: a client limited to anything older
// finds nothing in common.
#include "ssh_server.hpp"

using sshtest::SshServer;

namespace {

struct Offer {
    std::vector<std::string> client;
    bool agrees;
};

TEST(SshAlgorithms, ModernOnly)
{
    SshServer server;
    const Offer offers[] = {
        {{"-o", "Ciphers=aes256-gcm@openssh.com"}, true},
        {{"-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha2-256-etm@openssh.com"}, true},
        {{"-o", "KexAlgorithms=curve25519-sha256@libssh.org"}, true},
        {{"-o", "KexAlgorithms=diffie-hellman-group14-sha1"}, false},
        {{"-o", "KexAlgorithms=ecdh-sha2-nistp256"}, false},
        {{"-o", "Ciphers=aes128-cbc"}, false},
        {{"-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1"}, false},
        {{"-o", "HostKeyAlgorithms=rsa-sha2-512,ecdsa-sha2-nistp256"}, false},
    };
    // A refusal is logged once, though not always before the client ends,
    // and not always with its reason: a client that gives up first may close
    // before the server has read its offer, and is then logged as gone. Each
    // offer comes from an address of its own: the log sums up the repeated
    // early ends of one address.
    auto failures_since = [&](std::size_t from) {
        std::string log = server.log();
        int count = 0;
        for (auto at = log.find(": key exchange failed: ", from); at != std::string::npos;
             at = log.find(": key exchange failed: ", at + 1))
            ++count;
        return count;
    };
    // The fixture's check that the port is open connected and left, which
    // is logged as such.
    EXPECT_TRUE(qgtest::eventually([&] {
        return server.log().find(": left before sending a banner (a port check or scan)\n") != std::string::npos;
    })) << server.log();
    EXPECT_EQ(failures_since(0), 0) << server.log();
    int source = 10;
    for (const Offer& offer : offers) {
        std::size_t before = server.log().size();
        std::vector<std::string> options = offer.client;
        options.insert(options.end(), {"-b", "127.0.0." + std::to_string(source++)});
        auto r = qgtest::run(server.ssh_key({"true"}, options));
        EXPECT_EQ(r.status, offer.agrees ? 0 : 255) << offer.client[1] << "\n" << r.err;
        if (!offer.agrees)
            qgtest::eventually([&] { return failures_since(before) >= 1; });
        EXPECT_EQ(failures_since(before), offer.agrees ? 0 : 1) << offer.client[1] << "\n" << server.log();
    }
}

}  // namespace
