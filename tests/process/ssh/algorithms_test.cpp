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
    int refused = 0;
    for (const Offer& offer : offers) {
        auto r = qgtest::run(server.ssh_key({"true"}, offer.client));
        EXPECT_EQ(r.status, offer.agrees ? 0 : 255) << offer.client[1] << "\n" << r.err;
        refused += offer.agrees ? 0 : 1;
    }
    // The client may give up before the server has logged why; each
    // refusal is logged once, but not necessarily before the client ends.
    auto failures = [&] {
        std::string log = server.log();
        int count = 0;
        for (auto at = log.find(": key exchange failed: kex error : no match for method"); at != std::string::npos;
             at = log.find(": key exchange failed", at + 1))
            ++count;
        return count;
    };
    qgtest::eventually([&] { return failures() >= refused; });
    EXPECT_EQ(failures(), refused) << server.log();
}

}  // namespace
