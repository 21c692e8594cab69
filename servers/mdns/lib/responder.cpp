#include "responder.hpp"

#include "announcer_log.hpp"
#include "foundation/paths.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "settings/settings.hpp"

#include <arpa/inet.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace qg::mdns {

namespace {

// A TXT string carries at most 255 bytes; a longer one is left out rather
// than cut, and clients then start where the server puts them.
constexpr std::size_t kTxtMax = 255;
constexpr std::size_t kServicesFileMax = 16384;

// Avahi reads a datagram when the poll finds its socket ready; the
// announcer's poll stands between them to know whose datagram Avahi handles
// and to drop questions from beyond the link.
struct Responder;
struct Gate {
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    Responder* responder = nullptr;
};

// One IPv4 subnet of an interface: the senders on its link.
struct Link {
    int interface = 0;
    in_addr_t network = 0;
    in_addr_t mask = 0;
};

struct Responder {
    explicit Responder(const Announcement& a) : announcement(a), services(a.services), instance(a.host) {}

    const Announcement& announcement;
    Services services;
    AvahiSimplePoll* poll = nullptr;
    AvahiServer* server = nullptr;
    // One group a server, so that one starting or stopping leaves the
    // other's records as they are; and the address of a pinned host.
    AvahiSEntryGroup* ssh_group = nullptr;
    AvahiSEntryGroup* ftp_group = nullptr;
    AvahiSEntryGroup* web_group = nullptr;
    AvahiSEntryGroup* host_group = nullptr;
    std::string instance;  // the services' instance name: the host name in force
    unsigned choice = 1;   // of numbered_name(announcement.host, ...)
    // Pinned to one address: only it is announced, and only while an
    // interface holds it.
    bool pinned = false;
    AvahiIfIndex pinned_interface = AVAHI_IF_UNSPEC;
    bool address_held = true;
    bool running = false;
    bool failed = false;
    const AvahiPoll* simple_api = nullptr;
    AvahiPoll gated_api{};
    std::vector<std::unique_ptr<Gate>> gates;
    AvahiTimeout* summary_timer = nullptr;
    std::vector<Link> links;  // as of the last address event
    int address_fd = -1;      // the kernel's address events
};

// The name in force for the card and the diagnostics, which cannot ask
// the announcer. A name that cannot be saved is still announced.
void keep_name(const Responder& responder, const char* fqdn)
{
    const std::string& file = responder.announcement.name_file;
    if (file.empty())
        return;
    char temporary[kPathSize];
    std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", file.c_str());
    std::string line = std::string(fqdn) + "\n";
    if (replace_file(temporary, file.c_str(), line) != ReplaceResult::ok)
        log_line("cannot save the host name in %s: %s", file.c_str(), std::strerror(errno));
}

void forget_name(const Responder& responder)
{
    if (!responder.announcement.name_file.empty())
        ::unlink(responder.announcement.name_file.c_str());
}

void fail(Responder& responder, const char* what, int error)
{
    report_error("%s: %s", what, avahi_strerror(error));
    responder.failed = true;
    avahi_simple_poll_quit(responder.poll);
}

void on_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* data);

// TXT strings of those given that fit; empty ones are left out.
AvahiStringList* txt_of(std::initializer_list<std::pair<const char*, const std::string*>> pairs)
{
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : pairs) {
        std::string text = std::string(key) + "=" + *value;
        if (!value->empty() && text.size() <= kTxtMax)
            txt = avahi_string_list_add(txt, text.c_str());
    }
    return txt;
}

int add_service(Responder& responder, AvahiSEntryGroup* group, const char* type, std::uint16_t port,
                AvahiStringList* txt)
{
    int result = avahi_server_add_service_strlst(responder.server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                 AvahiPublishFlags(0), responder.instance.c_str(), type, nullptr,
                                                 nullptr, port, txt);
    avahi_string_list_free(txt);
    return result;
}

// A group made on first use or emptied for new records.
AvahiSEntryGroup* fresh_group(Responder& responder, AvahiSEntryGroup*& group)
{
    if (group == nullptr)
        group = avahi_s_entry_group_new(responder.server, on_group, &responder);
    else
        avahi_s_entry_group_reset(group);
    if (group == nullptr)
        fail(responder, "cannot make an mDNS record group", avahi_server_errno(responder.server));
    return group;
}

void withdraw(AvahiSEntryGroup* group)
{
    if (group != nullptr)
        avahi_s_entry_group_reset(group);
}

// One DNS-SD service of a server, with its TXT strings.
struct ServiceRecord {
    const char* type;
    std::initializer_list<std::pair<const char*, const std::string*>> txt;
};

// A server's records in a group of its own, or none while it does not run.
void publish_server(Responder& responder, AvahiSEntryGroup*& slot, std::uint16_t port,
                    std::initializer_list<ServiceRecord> records, const char* what)
{
    if (port == 0) {
        withdraw(slot);
        return;
    }
    AvahiSEntryGroup* group = fresh_group(responder, slot);
    if (group == nullptr)
        return;
    int result = 0;
    for (const ServiceRecord& record : records)
        if (result == 0)
            result = add_service(responder, group, record.type, port, txt_of(record.txt));
    if (result == 0)
        result = avahi_s_entry_group_commit(group);
    if (result != 0)
        fail(responder, what, result);
}

void publish_ssh(Responder& responder)
{
    const Services& s = responder.services;
    publish_server(responder, responder.ssh_group, s.ssh_port,
                   {{"_ssh._tcp", {{"u", &s.ssh_user}}}, {"_sftp-ssh._tcp", {{"u", &s.ssh_user}, {"path", &s.sftp_path}}}},
                   "cannot announce SSH");
}

void publish_ftp(Responder& responder)
{
    const Services& s = responder.services;
    publish_server(responder, responder.ftp_group, s.ftp_port,
                   {{"_ftp._tcp", {{"path", &s.ftp_path}, {"u", &s.ftp_user}}}}, "cannot announce FTP");
}

void publish_web(Responder& responder)
{
    static const std::string top = "/";
    publish_server(responder, responder.web_group, responder.services.web_port, {{"_http._tcp", {{"path", &top}}}},
                   "cannot announce the browser page");
}

// The one address the servers are pinned to, under the host name in force.
void publish_address(Responder& responder)
{
    AvahiSEntryGroup* group = fresh_group(responder, responder.host_group);
    if (group == nullptr)
        return;
    AvahiAddress address;
    if (avahi_address_parse(responder.announcement.bind_address.c_str(), AVAHI_PROTO_INET, &address) == nullptr)
        return fail(responder, "cannot read the bind address", AVAHI_ERR_INVALID_ADDRESS);
    int result = avahi_server_add_address(responder.server, group, responder.pinned_interface, AVAHI_PROTO_INET,
                                          AvahiPublishFlags(0), avahi_server_get_host_name_fqdn(responder.server),
                                          &address);
    if (result == 0)
        result = avahi_s_entry_group_commit(group);
    if (result != 0)
        fail(responder, "cannot announce the address", result);
}

// Everything under the host name in force, where the servers can be
// reached now.
void publish_all(Responder& responder)
{
    if (!responder.running || !responder.address_held)
        return;
    keep_name(responder, avahi_server_get_host_name_fqdn(responder.server));
    responder.instance = avahi_server_get_host_name(responder.server);
    if (responder.pinned)
        publish_address(responder);
    publish_ssh(responder);
    publish_ftp(responder);
    publish_web(responder);
}

void withdraw_all(Responder& responder)
{
    forget_name(responder);
    withdraw(responder.host_group);
    withdraw(responder.ssh_group);
    withdraw(responder.ftp_group);
    withdraw(responder.web_group);
}

// Another host holds the host name or a service's: the server takes the
// next name, and everything follows it once that is probed, so that the
// services keep the host's name.
void take_next_name(AvahiServer* server, Responder& responder, const char* what, const char* taken)
{
    std::string next = numbered_name(responder.announcement.host, ++responder.choice);
    log_line("%s %s is taken; now %s", what, taken, next.c_str());
    int result = avahi_server_set_host_name(server, next.c_str());
    if (result != 0)
        fail(responder, "cannot change the host name", result);
}

void on_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* data)
{
    Responder& responder = *static_cast<Responder*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION && group == responder.host_group) {
        take_next_name(server, responder, "host name", avahi_server_get_host_name(server));
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        take_next_name(server, responder, "service name", responder.instance.c_str());
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        fail(responder, "the services could not be announced", avahi_server_errno(server));
    }
}

void on_server(AvahiServer* server, AvahiServerState state, void* data)
{
    Responder& responder = *static_cast<Responder*>(data);
    responder.server = server;
    switch (state) {
    case AVAHI_SERVER_RUNNING:
        log_line("announcing %s", avahi_server_get_host_name_fqdn(server));
        responder.running = true;
        publish_all(responder);
        break;
    case AVAHI_SERVER_COLLISION:
        take_next_name(server, responder, "host name", avahi_server_get_host_name(server));
        break;
    case AVAHI_SERVER_REGISTERING:
        // A new host name is being probed; the services follow once it holds.
        responder.running = false;
        withdraw_all(responder);
        break;
    case AVAHI_SERVER_FAILURE:
        fail(responder, "mDNS failed", avahi_server_errno(server));
        break;
    case AVAHI_SERVER_INVALID:
        break;
    }
}

// The interface that holds address, so that nothing is announced where the
// servers do not listen.
int interface_of(const std::string& address, std::string& name)
{
    in_addr wanted{};
    ::inet_pton(AF_INET, address.c_str(), &wanted);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return report_error("cannot list the network interfaces: %s", std::strerror(errno));
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr) {
            name = entry->ifa_name;
            ::freeifaddrs(list);
            return 0;
        }
    }
    ::freeifaddrs(list);
    return report_error("no network interface has the address %s", address.c_str());
}

// The subnets of every interface, for telling who sends from the link.
void read_links(Responder& responder)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;  // the ones known stay
    responder.links.clear();
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        in_addr_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        responder.links.push_back({static_cast<int>(::if_nametoindex(entry->ifa_name)), address & mask, mask});
    }
    ::freeifaddrs(list);
}

bool on_link(const Responder& responder, int interface, in_addr_t source)
{
    constexpr in_addr_t kLinkLocal = 0xa9fe0000;  // 169.254.0.0/16
    if ((ntohl(source) & 0xffff0000) == kLinkLocal)
        return true;
    for (const Link& link : responder.links)
        if (link.interface == interface && (source & link.mask) == link.network)
            return true;
    return false;
}

void on_addresses(AvahiWatch*, int fd, AvahiWatchEvent, void* data);

// A question may only come from the link it arrives on (RFC 6762, section
// 11): one from elsewhere would have the reader answer, by unicast,
// whoever forges the source. An address that came with events not yet read
// is looked for again once they are.
bool from_the_link(Responder& responder, int interface, in_addr_t source)
{
    if (on_link(responder, interface, source))
        return true;
    char pending;
    if (::recv(responder.address_fd, &pending, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        return false;
    on_addresses(nullptr, responder.address_fd, AVAHI_WATCH_IN, &responder);
    return on_link(responder, interface, source);
}

// The kernel tells when addresses come and go; a pinned address that is gone
// is withdrawn at once, so that no client is sent where nothing listens, and
// announced again when it is back.
void on_addresses(AvahiWatch*, int fd, AvahiWatchEvent, void* data)
{
    Responder& responder = *static_cast<Responder*>(data);
    char buffer[8192];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    read_links(responder);
    if (!responder.pinned)
        return;
    std::string interface;
    bool held = interface_of(responder.announcement.bind_address, interface) == 0 &&
                static_cast<AvahiIfIndex>(::if_nametoindex(interface.c_str())) == responder.pinned_interface;
    if (held == responder.address_held)
        return;
    responder.address_held = held;
    log_line("%s %s", responder.announcement.bind_address.c_str(),
                 held ? "is back; announcing again" : "is gone; withdrawn");
    if (held)
        publish_all(responder);
    else
        withdraw_all(responder);
}

// The services file names the set that runs now; a set that cannot be read
// leaves the one announced.
void read_services(Responder& responder)
{
    const std::string& path = responder.announcement.services_file;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return;
    std::string text(kServicesFileMax, '\0');
    ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n <= 0)
        return;
    text.resize(static_cast<std::size_t>(n));
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return;  // not written whole
        words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    Services services;
    if (parse_services(words, services) != 0 || services == responder.services)
        return;
    bool ssh_changed = services.ssh_port != responder.services.ssh_port ||
                       services.ssh_user != responder.services.ssh_user ||
                       services.sftp_path != responder.services.sftp_path;
    bool ftp_changed = services.ftp_port != responder.services.ftp_port ||
                       services.ftp_path != responder.services.ftp_path ||
                       services.ftp_user != responder.services.ftp_user;
    bool web_changed = services.web_port != responder.services.web_port;
    responder.services = services;
    if (!responder.running || !responder.address_held)
        return;
    if (ssh_changed)
        publish_ssh(responder);
    if (ftp_changed)
        publish_ftp(responder);
    if (web_changed)
        publish_web(responder);
}

void on_services_file(AvahiWatch*, int fd, AvahiWatchEvent, void* data)
{
    Responder& responder = *static_cast<Responder*>(data);
    alignas(inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    read_services(responder);
}

// Signals stay blocked but during the wait itself, so a stop that arrives
// between two turns still ends the wait at once.
int poll_with_signals(pollfd* fds, unsigned count, int timeout, void* mask)
{
    timespec limit{timeout / 1000, (timeout % 1000) * 1'000'000L};
    int result = ::ppoll(fds, count, timeout < 0 ? nullptr : &limit, static_cast<const sigset_t*>(mask));
    return result < 0 && errno == EINTR ? 0 : result;
}

void log_from_avahi(AvahiLogLevel level, const char* text)
{
    if (level <= AVAHI_LOG_NOTICE)
        log_avahi(text);
}

void on_summary_timer(AvahiTimeout*, void* data);

// Summaries are written when their window ends, even if nothing more comes.
void schedule_summaries(Responder& responder)
{
    int ms = write_log_summaries(false);
    if (ms < 0)
        return;
    timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(ms), 0);
    const AvahiPoll* api = responder.simple_api;
    if (responder.summary_timer == nullptr)
        responder.summary_timer = api->timeout_new(api, &when, on_summary_timer, &responder);
    else
        api->timeout_update(responder.summary_timer, &when);
}

void on_summary_timer(AvahiTimeout*, void* data)
{
    schedule_summaries(*static_cast<Responder*>(data));
}

void on_datagram(AvahiWatch* watch, int fd, AvahiWatchEvent events, void* data)
{
    Gate& gate = *static_cast<Gate*>(data);
    sockaddr_in from{};
    unsigned char header[12];
    iovec part{header, sizeof header};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // Avahi asks its sockets for the arriving interface.
    int interface = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            interface = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
    // Anything that does not say it is a response counts as a question.
    bool response = n >= 3 && (header[2] & 0x80) != 0;
    if (n >= 0 && !response && !from_the_link(*gate.responder, interface, from.sin_addr.s_addr)) {
        (void)::recv(fd, header, sizeof header, MSG_DONTWAIT);
        return;
    }
    char source[INET_ADDRSTRLEN] = "";
    if (n >= 0 && from.sin_family == AF_INET)
        ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    set_log_source(source);
    gate.callback(watch, fd, events, gate.userdata);
    set_log_source("");
    schedule_summaries(*gate.responder);
}

bool is_datagram_socket(int fd)
{
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0)
        return false;
    size = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && domain == AF_INET && type == SOCK_DGRAM;
}

AvahiWatch* gated_watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                            void* userdata)
{
    Responder& responder = *static_cast<Responder*>(api->userdata);
    const AvahiPoll* simple = responder.simple_api;
    if (!is_datagram_socket(fd))
        return simple->watch_new(simple, fd, event, callback, userdata);
    // Kept to the end: Avahi watches its sockets once.
    responder.gates.push_back(std::make_unique<Gate>(Gate{callback, userdata, &responder}));
    return simple->watch_new(simple, fd, event, on_datagram, responder.gates.back().get());
}

AvahiTimeout* gated_timeout_new(const AvahiPoll* api, const timeval* tv, AvahiTimeoutCallback callback,
                                void* userdata)
{
    const AvahiPoll* simple = static_cast<Responder*>(api->userdata)->simple_api;
    return simple->timeout_new(simple, tv, callback, userdata);
}

// The simple poll with the watches of datagram sockets gated.
void gate_poll(Responder& responder)
{
    responder.gated_api = *responder.simple_api;
    responder.gated_api.userdata = &responder;
    responder.gated_api.watch_new = gated_watch_new;
    responder.gated_api.timeout_new = gated_timeout_new;
}

// A netlink socket that hears of IPv4 addresses coming and going.
int address_events()
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        report_error("cannot watch the network addresses: %s", std::strerror(errno));
    return fd;
}

// Watches the services file's folder for the file being replaced.
int services_file_events(const std::string& path)
{
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::string folder = path.substr(0, path.rfind('/'));
    if (fd >= 0 && ::inotify_add_watch(fd, folder.empty() ? "/" : folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        report_error("cannot watch %s: %s", path.c_str(), std::strerror(errno));
    return fd;
}

}  // namespace

int run_responder(const Announcement& announcement, const volatile std::sig_atomic_t& stop)
{
    if (loopback_ipv4(announcement.bind_address.c_str()))
        return report_error("nothing to announce: %s is a loopback address", announcement.bind_address.c_str());
    std::string interface;
    bool pinned = announcement.bind_address != "0.0.0.0";
    if (pinned && interface_of(announcement.bind_address, interface) != 0)
        return -1;

    sigset_t stops, waiting;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &waiting);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&waiting, sig);

    avahi_set_log_function(log_from_avahi);
    Responder responder(announcement);
    responder.poll = avahi_simple_poll_new();
    responder.pinned = pinned;
    if (responder.poll == nullptr)
        return report_error("out of memory");
    avahi_simple_poll_set_func(responder.poll, poll_with_signals, &waiting);
    responder.simple_api = avahi_simple_poll_get(responder.poll);
    gate_poll(responder);
    const AvahiPoll* api = &responder.gated_api;

    UniqueFd addresses, services_file;
    if (pinned)
        responder.pinned_interface = static_cast<AvahiIfIndex>(::if_nametoindex(interface.c_str()));
    addresses.reset(address_events());
    if (!addresses)
        return -1;
    responder.address_fd = addresses.get();
    read_links(responder);
    api->watch_new(api, addresses.get(), AVAHI_WATCH_IN, on_addresses, &responder);
    if (!announcement.services_file.empty()) {
        services_file.reset(services_file_events(announcement.services_file));
        if (!services_file)
            return -1;
        api->watch_new(api, services_file.get(), AVAHI_WATCH_IN, on_services_file, &responder);
        read_services(responder);
    }

    // The servers listen on IPv4 only: no AAAA record may send a client
    // where nobody answers. Pinned to one address, the host's address is
    // that one alone, published with the services; the others of its
    // interface are not.
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.host_name = avahi_strdup(announcement.host.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_addresses = pinned ? 0 : 1;
    config.enable_wide_area = 0;
    if (pinned)
        config.allow_interfaces = avahi_string_list_add(nullptr, interface.c_str());
    int error = 0;
    AvahiServer* server = avahi_server_new(api, &config, on_server, &responder, &error);
    avahi_server_config_free(&config);
    if (server == nullptr) {
        avahi_simple_poll_free(responder.poll);
        return report_error("cannot start mDNS: %s", avahi_strerror(error));
    }
    responder.server = server;

    while (!stop && !responder.failed && avahi_simple_poll_iterate(responder.poll, -1) == 0) {
    }

    // Freeing the groups and the server sends the goodbyes.
    for (AvahiSEntryGroup* group : {responder.host_group, responder.ssh_group, responder.ftp_group, responder.web_group})
        if (group != nullptr)
            avahi_s_entry_group_free(group);
    avahi_server_free(server);
    avahi_simple_poll_free(responder.poll);
    write_log_summaries(true);
    forget_name(responder);
    ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
    return responder.failed ? -1 : 0;
}

}  // namespace qg::mdns
