// The ARM quillgate's mDNS announcer under qemu, on a private network of
// two namespaces, with Python's zeroconf as the computer that looks for
// the reader.
#include "arm_release.hpp"

#include "support/network_pair.hpp"

#include <chrono>
#include <csignal>

using namespace std::chrono_literals;
using qgtest::NetworkPair;

namespace {

const std::string kClient = std::string(QG_SOURCE_DIR) + "/tests/support/mdns_client.py";

TEST(ArmMdns, AnnouncesTheReaderAndItsServerThenSaysGoodbye)
{
    // The announcer below is started by its own path and not through armtest::arm, so the kernel
    // itself has to know how to run it.
    ASSERT_TRUE(armtest::binfmt_ready()) << "the kernel runs ARM programs only with qemu registered for them";
    qgtest::InstallRoot root;
    armtest::install_release(root, armtest::release(0), {"quillgate"});
    NetworkPair net;
    // Runs the client in the computer's namespace and returns what it printed, so a lookup that
    // finds nothing compares equal to an empty string.
    auto ask = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"/usr/bin/python3", kClient, NetworkPair::kClientAddress};
        argv.insert(argv.end(), words.begin(), words.end());
        return qgtest::run(net.client(argv)).out;
    };

    qgtest::Child announcer(net.reader({root.path("bin/quillgate"), "mdns-announcer", "--host", "quillgate-a4a4",
                                        "--bind", "0.0.0.0", "--ssh", "2222"}));
    // An early exit ends the wait too, so a failed start does not use up the 60 seconds.
    ASSERT_TRUE(qgtest::eventually(
        [&] { return announcer.err().find("announcing") != std::string::npos || announcer.exited(); }, 60s))
        << announcer.err();
    EXPECT_EQ(ask({"resolve", "quillgate-a4a4.local"}), "10.214.0.1\n") << announcer.err();
    EXPECT_EQ(ask({"browse", "_ssh._tcp"}),
              "quillgate-a4a4._ssh._tcp.local. 2222 quillgate-a4a4.local. 10.214.0.1 -\n");

    // Waiting for the exit before asking again means the goodbye is already out when the last
    // lookup starts.
    announcer.signal(SIGTERM);
    EXPECT_EQ(announcer.wait(30s).status, 0) << announcer.err();
    EXPECT_EQ(ask({"resolve", "quillgate-a4a4.local"}), "");
}

}  // namespace
