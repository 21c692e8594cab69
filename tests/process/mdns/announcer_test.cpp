// The announcer (quillgate mdns-announcer) on a private network of two namespaces, with Python's
// zeroconf on the other end as the computer that looks for the reader.
#include "support/install_root.hpp"
#include "support/network_pair.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using qgtest::Child;
using qgtest::NetworkPair;

namespace {

// QG_SOURCE_DIR is set at compile time, so the script is found without regard to the directory the
// test is run from.
const std::string kClient = std::string(QG_SOURCE_DIR) + "/tests/support/mdns_client.py";

std::vector<std::string> announcer_argv(const std::string& host, const std::string& bind = "0.0.0.0",
                                        const std::string& name_file = "")
{
    std::vector<std::string> argv = {qgtest::program_path("quillgate"), "mdns-announcer", "--host", host, "--bind",
                                     bind, "--ssh", "2222", "--ftp", "2121", "/mnt/ext1"};
    if (!name_file.empty())
        argv.insert(argv.end(), {"--name-file", name_file});
    return argv;
}

class MdnsAnnouncer : public ::testing::Test {
protected:
    std::string ask(const std::vector<std::string>& words)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", kClient, NetworkPair::kClientAddress};
        argv.insert(argv.end(), words.begin(), words.end());
        qgtest::RunResult result = qgtest::run(net.client(argv));
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    std::string resolve(const std::string& host) { return ask({"resolve", host + ".local"}); }
    // zeroconf on the same machine as an announcer may or may not also
    // hear it over loopback.
    std::string browse_off_loopback(const std::string& type)
    {
        std::string out = ask({"browse", type});
        for (std::size_t at; (at = out.find(",127.0.0.1")) != std::string::npos;)
            out.erase(at, 10);
        return out;
    }

    // Started, and its host name answers.
    std::unique_ptr<Child> start(const std::vector<std::string>& argv, const std::string& host,
                                 const std::string& address = NetworkPair::kReaderAddress)
    {
        auto child = std::make_unique<Child>(argv);
        // An announcer that exits also ends the wait, so a failed start shows up in the lookup
        // below, together with its error output, rather than after a full timeout.
        EXPECT_TRUE(qgtest::eventually([&] { return child->err().find("announcing") != std::string::npos ||
                                                    child->exited(); }))
            << child->err();
        // zeroconf on the same machine as the announcer adds 127.0.0.1.
        EXPECT_EQ(resolve(host).rfind(address + "\n", 0), 0u) << child->err();
        return child;
    }

    // As a fixture member the network outlives the Child objects, which are locals of the test
    // bodies and are destroyed first.
    NetworkPair net;
};

TEST_F(MdnsAnnouncer, AnnouncesTheHostAndEachServiceThenSaysGoodbye)
{
    auto announcer = start(net.reader(announcer_argv("quillgate-3f9a")), "quillgate-3f9a");
    // Comparing the whole output also proves that no conflict over the name was reported on the
    // way.
    EXPECT_EQ(announcer->err(), "announcing quillgate-3f9a.local\n");
    // Each expected line holds the service instance, port, host, address and a last field, which
    // is the path for FTP and "-" for the others. The one SSH port is announced under two types.
    const struct {
        const char* type;
        const char* line;
    } services[] = {
        {"_ssh._tcp", "quillgate-3f9a._ssh._tcp.local. 2222 quillgate-3f9a.local. 10.214.0.1 -\n"},
        {"_sftp-ssh._tcp", "quillgate-3f9a._sftp-ssh._tcp.local. 2222 quillgate-3f9a.local. 10.214.0.1 -\n"},
        {"_ftp._tcp", "quillgate-3f9a._ftp._tcp.local. 2121 quillgate-3f9a.local. 10.214.0.1 path=/mnt/ext1\n"},
    };
    for (const auto& service : services)
        EXPECT_EQ(ask({"browse", service.type}), service.line);

    // The records live for minutes in a cache: only a goodbye makes the
    // service go at once.
    Child watch(net.client({"/usr/bin/python3", kClient, NetworkPair::kClientAddress, "watch", "_ftp._tcp"}));
    // The watcher must know the service before the announcer is stopped; otherwise there would be
    // nothing for it to report as removed.
    ASSERT_TRUE(qgtest::eventually([&] { return watch.out() == "added quillgate-3f9a._ftp._tcp.local.\n"; }))
        << watch.out() << watch.err();
    announcer->signal(SIGTERM);
    EXPECT_EQ(announcer->wait().status, 0);
    // Five seconds is far below the lifetime of the records, so expiry in the cache cannot make
    // this pass in place of a goodbye.
    EXPECT_TRUE(qgtest::eventually([&] { return watch.out().find("removed quillgate-3f9a._ftp._tcp.local.\n") !=
                                                std::string::npos; },
                                   std::chrono::seconds(5)))
        << watch.out();
    watch.signal(SIGKILL);
    // A fresh client gets no answer either, so the name is gone from the network and not just from
    // the watcher's cache.
    EXPECT_EQ(resolve("quillgate-3f9a"), "");
    EXPECT_EQ(ask({"browse", "_ssh._tcp"}), "");
}

TEST_F(MdnsAnnouncer, FollowsANewAddress)
{
    auto announcer = start(net.reader(announcer_argv("quillgate-3f9a")), "quillgate-3f9a");
    ASSERT_EQ(net.admin("ip addr del 10.214.0.1/24 dev qg0 && ip addr add 10.214.0.7/24 dev qg0").status, 0);
    EXPECT_TRUE(qgtest::eventually([&] { return resolve("quillgate-3f9a") == "10.214.0.7\n"; },
                                   std::chrono::seconds(20)));
}

// The client's namespace stands in for a second reader on the network. A
// suffix after the identifier tells the two apart: counting the identifier
// up would make it another reader's.
TEST_F(MdnsAnnouncer, TwoReadersKeepTwoNamesAndATakenNameGetsASuffix)
{
    auto first = start(net.reader(announcer_argv("quillgate-3024")), "quillgate-3024", NetworkPair::kReaderAddress);
    auto second = start(net.client(announcer_argv("quillgate-bbbb")), "quillgate-bbbb", NetworkPair::kClientAddress);
    EXPECT_EQ(resolve("quillgate-3024"), std::string(NetworkPair::kReaderAddress) + "\n");
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait().status, 0);

    // The name in force is where the session's programs can read it.
    qgtest::TempDir session;
    std::string name_file = session.path("mdns-name");
    auto third = start(net.client(announcer_argv("quillgate-3024", "0.0.0.0", name_file)), "quillgate-3024-2",
                       NetworkPair::kClientAddress);
    EXPECT_EQ(qgtest::read_file(name_file), "quillgate-3024-2.local\n");
    EXPECT_EQ(third->err(), "host name quillgate-3024 is taken; now quillgate-3024-2\n"
                            "announcing quillgate-3024-2.local\n");
    EXPECT_EQ(resolve("quillgate-3024"), std::string(NetworkPair::kReaderAddress) + "\n");
    EXPECT_EQ(resolve("quillgate-3025"), "");
    EXPECT_EQ(browse_off_loopback("_ftp._tcp"),
              "quillgate-3024-2._ftp._tcp.local. 2121 quillgate-3024-2.local. 10.214.0.2 path=/mnt/ext1\n"
              "quillgate-3024._ftp._tcp.local. 2121 quillgate-3024.local. 10.214.0.1 path=/mnt/ext1\n");
    EXPECT_FALSE(first->exited());
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait().status, 0);
    EXPECT_FALSE(std::filesystem::exists(name_file));
    EXPECT_EQ(std::filesystem::directory_iterator(session.path()), std::filesystem::directory_iterator());
}

// An identifier of hex letters takes the same suffix, and the services
// follow the host's name.
TEST_F(MdnsAnnouncer, AHexIdentifierTakenGetsTheSameSuffix)
{
    auto first = start(net.reader(announcer_argv("quillgate-a3f1")), "quillgate-a3f1", NetworkPair::kReaderAddress);
    auto second = start(net.client(announcer_argv("quillgate-a3f1")), "quillgate-a3f1-2",
                        NetworkPair::kClientAddress);
    EXPECT_EQ(second->err(), "host name quillgate-a3f1 is taken; now quillgate-a3f1-2\n"
                             "announcing quillgate-a3f1-2.local\n");
    EXPECT_EQ(browse_off_loopback("_ssh._tcp"),
              "quillgate-a3f1-2._ssh._tcp.local. 2222 quillgate-a3f1-2.local. 10.214.0.2 -\n"
              "quillgate-a3f1._ssh._tcp.local. 2222 quillgate-a3f1.local. 10.214.0.1 -\n");
    EXPECT_FALSE(first->exited());
}

TEST_F(MdnsAnnouncer, HostilePacketsChangeNothing)
{
    auto announcer = start(net.reader(announcer_argv("quillgate-3f9a")), "quillgate-3f9a");
    // Hex of whole datagrams, each sent to the group and to the reader.
    const char* packets[] = {
        "00",                                                              // shorter than a header
        "0000000000010000000000",                                          // header cut in the middle
        "000000000001000000000000" "0e717569",                             // question cut inside a label
        "000000000001000000000000" "c00c00010001",                         // name pointing at itself
        "000000000001000000000000" "c00e00010001" "c00c",                   // two pointers in a loop
        "000000000001000000000000" "c0ff00010001",                         // pointer past the end
        "0000000000ffffffffffffff",                                        // huge counts, nothing behind
        // A with rdlength past the end
        "000084000000ffff00000000" "0e7175696c6c676174652d33663961056c6f63616c00000180010000007800ff",
        "000084000000000100000000" "0e7175696c6c676174652d33663961056c6f63616c000001800100000078000401020304"
        "ffff",                                                            // a claim on our name, then garbage
    };
    // Adjacent literals without a comma between them join into one datagram, so the list holds
    // nine packets. A comma lost or added there would silently change what is sent.
    for (const char* packet : packets) {
        // With -c, sys.argv[1] is the packet, [2] the client's address, which selects the outgoing
        // interface for multicast, and [3] the reader's address for the direct copy.
        std::string script = "import socket,sys\n"
                             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                             "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton(sys.argv[2]))\n"
                             "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,255)\n"
                             "for to in ('224.0.0.251',sys.argv[3]): s.sendto(bytes.fromhex(sys.argv[1]),(to,5353))\n";
        auto sent = qgtest::run(net.client({"/usr/bin/python3", "-c", script, packet, NetworkPair::kClientAddress,
                                            NetworkPair::kReaderAddress}));
        // Checked for each packet, since one that was never sent would let the checks below pass
        // without testing anything.
        EXPECT_EQ(sent.status, 0) << packet << sent.err;
    }
    EXPECT_FALSE(announcer->exited());
    // The plain name still answers with the reader's address alone, so the forged claim neither
    // forced a suffix nor added 1.2.3.4.
    EXPECT_EQ(resolve("quillgate-3f9a"), "10.214.0.1\n");
    EXPECT_EQ(ask({"browse", "_ssh._tcp"}),
              "quillgate-3f9a._ssh._tcp.local. 2222 quillgate-3f9a.local. 10.214.0.1 -\n");
}

// Avahi logs a line for each question whose name it cannot read; a flood of
// them leaves the first in full and a count, not a line each.
TEST_F(MdnsAnnouncer, AFloodOfCraftedQuestionsLeavesTheFirstLineAndACount)
{
    auto announcer = start(net.reader(announcer_argv("quillgate-3f9a")), "quillgate-3f9a");
    // 40 rounds of 100 questions for A of "\0.local", each round followed by
    // a question for the host that must be answered, so that no round
    // overflows the announcer's socket buffer.
    std::string script = "import socket,sys\n"
                         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         "s.bind((sys.argv[1],0))\n"
                         "s.settimeout(2)\n"
                         "bad=bytes.fromhex('000000000001000000000000' '0100056c6f63616c00' '00010001')\n"
                         "ping=bytes.fromhex('516700000001000000000000' '0e7175696c6c676174652d33663961056c6f63616c00'"
                         " '00010001')\n"
                         "answered=0\n"
                         "for round in range(40):\n"
                         "  for i in range(100): s.sendto(bad,(sys.argv[2],5353))\n"
                         "  for attempt in range(20):\n"
                         "    s.sendto(ping,(sys.argv[2],5353))\n"
                         "    try:\n"
                         "      if s.recv(9000)[:2]==ping[:2]: answered+=1; break\n"
                         "    except socket.timeout: pass\n"
                         "print(answered)\n";
    auto sent = qgtest::run(
        net.client({"/usr/bin/python3", "-c", script, NetworkPair::kClientAddress, NetworkPair::kReaderAddress}));
    EXPECT_EQ(sent.out, "40\n") << sent.err;
    announcer->signal(SIGTERM);
    EXPECT_EQ(announcer->wait().status, 0);

    // The first of a window in full, then its count; a flood slower than
    // this one spans more than one window.
    std::string log = announcer->err();
    const std::string head = "announcing quillgate-3f9a.local\n";
    ASSERT_EQ(log.rfind(head, 0), 0u) << log;
    std::regex summary(R"(([0-9]+) times "avahi_normalize_name\(\) failed\." from 10\.214\.0\.2 in the last [0-9]+ s)");
    unsigned long counted = 0, in_full = 0, lines = 0;
    std::istringstream rest(log.substr(head.size()));
    for (std::string line; std::getline(rest, line); ++lines) {
        std::smatch match;
        if (line == "avahi_normalize_name() failed.")
            ++in_full;
        else if (std::regex_match(line, match, summary))
            counted += std::stoul(match[1]) - 1;
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_EQ(in_full + counted, 4000u);
    EXPECT_LE(lines, 10u) << log;
}

// A question from beyond the link is not answered, legacy unicast or not:
// only hosts of the reader's own network may ask. The client stands in for
// the router as well, with 10.215.0.2 behind it.
TEST_F(MdnsAnnouncer, QuestionsFromBeyondTheLinkAreNotAnswered)
{
    auto announcer = start(net.reader(announcer_argv("quillgate-3f9a")), "quillgate-3f9a");
    ASSERT_EQ(net.client_admin("ip addr add 10.215.0.2/32 dev qg1").status, 0);
    ASSERT_EQ(net.admin("ip route add 10.215.0.0/24 via 10.214.0.2 dev qg0").status, 0);
    // A legacy unicast question for the host's address to the group from
    // each source, the far one first; once the near one is answered, an
    // answer to the far one would have come before.
    std::string script = "import socket,sys\n"
                         "def sender(address):\n"
                         "  s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         "  s.bind((address,0))\n"
                         "  s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton(sys.argv[1]))\n"
                         "  s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,255)\n"
                         "  return s\n"
                         "near,far=sender(sys.argv[1]),sender('10.215.0.2')\n"
                         "ping=bytes.fromhex('516700000001000000000000' '0e7175696c6c676174652d33663961056c6f63616c00'"
                         " '00010001')\n"
                         "near.settimeout(2)\n"
                         "answer=b''\n"
                         "for attempt in range(20):\n"
                         "  far.sendto(ping,('224.0.0.251',5353))\n"
                         "  near.sendto(ping,('224.0.0.251',5353))\n"
                         "  try:\n"
                         "    answer=near.recv(9000); break\n"
                         "  except socket.timeout: pass\n"
                         "far.setblocking(False)\n"
                         "heard=0\n"
                         "try:\n"
                         "  while True: heard+=len(far.recv(9000))\n"
                         "except BlockingIOError: pass\n"
                         "print('near', len(answer), answer[:2].hex())\n"
                         "print('far', heard)\n";
    auto sent = qgtest::run(net.client({"/usr/bin/python3", "-c", script, NetworkPair::kClientAddress}));
    EXPECT_EQ(sent.out, "near 54 5167\nfar 0\n") << sent.err;
    EXPECT_EQ(resolve("quillgate-3f9a"), "10.214.0.1\n");
    EXPECT_FALSE(announcer->exited());
}

// Pinned to one address, the reader is announced there alone: when the
// interface takes another address, where nothing listens, the name and
// its services are withdrawn, and they come back with the address.
TEST_F(MdnsAnnouncer, APinnedAddressIsAnnouncedOnlyWhileTheInterfaceHoldsIt)
{
    auto pinned = start(net.reader(announcer_argv("quillgate-3f9a", NetworkPair::kReaderAddress)), "quillgate-3f9a");
    // The new address is added before the old one goes, so the interface is never without an
    // address. The withdrawal can then only come from the loss of the pinned one.
    ASSERT_EQ(net.admin("ip addr add 10.214.0.8/24 dev qg0").status, 0);
    ASSERT_EQ(net.admin("ip addr del 10.214.0.1/24 dev qg0").status, 0);
    EXPECT_TRUE(qgtest::eventually([&] { return resolve("quillgate-3f9a") == ""; }, std::chrono::seconds(20)))
        << pinned->err();
    EXPECT_EQ(ask({"browse", "_ssh._tcp"}), "");
    ASSERT_EQ(net.admin("ip addr add 10.214.0.1/24 dev qg0").status, 0);
    // The interface now holds both addresses, yet only the pinned one may appear in the answer.
    EXPECT_TRUE(qgtest::eventually([&] { return resolve("quillgate-3f9a") == "10.214.0.1\n"; },
                                   std::chrono::seconds(20)))
        << pinned->err();
    EXPECT_EQ(ask({"browse", "_ssh._tcp"}),
              "quillgate-3f9a._ssh._tcp.local. 2222 quillgate-3f9a.local. 10.214.0.1 -\n");
    // The two messages must stand directly one after the other, so nothing else was logged between
    // the loss and the return.
    EXPECT_NE(pinned->err().find("10.214.0.1 is gone; withdrawn\n10.214.0.1 is back; announcing again\n"),
              std::string::npos)
        << pinned->err();
    EXPECT_FALSE(pinned->exited());
}

TEST_F(MdnsAnnouncer, AnnouncesOnlyWhereTheServersListen)
{
    // run() is used here instead of start() because the program is expected to end by itself with
    // an error.
    auto refused = qgtest::run(net.reader(announcer_argv("quillgate-3f9a", "127.0.0.1")));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quillgate: nothing to announce: 127.0.0.1 is a loopback address\n");
    auto missing = qgtest::run(net.reader(announcer_argv("quillgate-3f9a", "10.214.0.9")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "quillgate: no network interface has the address 10.214.0.9\n");
    // The same command with an address the reader does hold starts normally, which shows that the
    // two refusals above were due to the address alone.
    auto pinned = start(net.reader(announcer_argv("quillgate-3f9a", NetworkPair::kReaderAddress)), "quillgate-3f9a");
    EXPECT_FALSE(pinned->exited());
}

}  // namespace
