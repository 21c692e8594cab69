// Feeds arbitrary bytes to the mDNS announcer as datagrams from the
// network: each input goes out once as a multicast packet from port 5353
// (queries and answers of other hosts) and once as a unicast query from
// another port (legacy unicast). The announcer runs on a thread of this
// process, in a network namespace of its own where only the loopback
// interface exists, announcing SSH and FTP as the session has it do.
//
// Avahi's core, which parses the packets, comes built from Debian without
// coverage, so the fuzzer learns little from its paths; what it catches
// is a crash or abort, an announcer that gives up, and one that stops
// answering: after each input a query for the service types must be
// answered again (within 10 seconds, so re-probing after a name claimed
// by an input may run its course).
#include "announcement.hpp"
#include "responder.hpp"
#include "support/namespaces.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint16_t kMdnsPort = 5353;

// A legacy unicast question for _services._dns-sd._udp.local PTR.
constexpr unsigned char kPing[] = {
    0x51, 0x67, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,                                  // id, flags, one question
    9, '_', 's', 'e', 'r', 'v', 'i', 'c', 'e', 's', 7, '_', 'd', 'n', 's', '-', 's', 'd',  //
    4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,         // PTR, IN
};

std::atomic<bool> responder_ended{false};
volatile std::sig_atomic_t never_stop = 0;
int multicast_fd = -1;  // from 127.0.0.2:5353 to the group
int unicast_fd = -1;    // from an ephemeral port to 127.0.0.1:5353
sockaddr_in group{}, responder{};

[[noreturn]] void give_up(const char* what)
{
    std::fprintf(stderr, "mdns_packet: cannot %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

void enter_private_network()
{
    if (!fuzz::enter_namespaces(CLONE_NEWNET))
        give_up("enter a user and network namespace");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP;
    if (fd < 0 || ::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        give_up("bring the loopback interface up");
    ::close(fd);
}

sockaddr_in address(const char* text, std::uint16_t port)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &out.sin_addr);
    return out;
}

void open_senders()
{
    group = address("224.0.0.251", kMdnsPort);
    responder = address("127.0.0.1", kMdnsPort);
    // Bound to an address of its own, so that unicast to 127.0.0.1:5353
    // still reaches only the announcer's socket.
    multicast_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    unsigned char ttl = 255;
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    sockaddr_in from = address("127.0.0.2", kMdnsPort);
    if (multicast_fd < 0 || ::setsockopt(multicast_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(multicast_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(multicast_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
        ::bind(multicast_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        give_up("open the multicast sender");
    unicast_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = address("127.0.0.1", 0);
    if (unicast_fd < 0 || ::bind(unicast_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        give_up("open the unicast sender");
}

void send_to(int fd, const void* data, std::size_t size, const sockaddr_in& to)
{
    // A full socket buffer or an oversized input only loses that datagram.
    (void)::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Asks for the service types until an answer to exactly that question comes.
bool answers()
{
    unsigned char reply[9000];
    while (::recv(unicast_fd, reply, sizeof reply, MSG_DONTWAIT) >= 0) {
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (responder_ended)
            return false;
        send_to(unicast_fd, kPing, sizeof kPing, responder);
        pollfd wait{unicast_fd, POLLIN, 0};
        while (::poll(&wait, 1, 200) == 1) {
            ssize_t n = ::recv(unicast_fd, reply, sizeof reply, 0);
            // The same id, a response, at least one answer.
            if (n >= 12 && reply[0] == kPing[0] && reply[1] == kPing[1] && (reply[2] & 0x80) != 0 &&
                (reply[6] != 0 || reply[7] != 0))
                return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_private_network();
    open_senders();
    static qg::mdns::Announcement announcement;
    announcement.host = "quillgate-fuzz";
    announcement.bind_address = "0.0.0.0";
    announcement.services.ssh_port = 2222;
    announcement.services.ftp_port = 2121;
    announcement.services.ftp_path = "/mnt/ext1";
    std::thread([] {
        qg::mdns::run_responder(announcement, never_stop);
        responder_ended = true;
    }).detach();
    if (!answers())
        give_up("hear the announcer answer");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    send_to(multicast_fd, data, size, group);
    send_to(unicast_fd, data, size, responder);
    if (!answers()) {
        std::fprintf(stderr, "mdns_packet: the announcer %s\n", responder_ended ? "gave up" : "stopped answering");
        std::abort();
    }
    return 0;
}
