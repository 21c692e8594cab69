#include "responder.hpp"

#include "foundation/paths.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"

#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace qg::mdns {

namespace {

// A TXT string carries at most 255 bytes; a longer folder is left out
// rather than cut, and clients then start where the server puts them.
constexpr std::size_t kTxtMax = 255;

struct Responder {
    const Announcement& announcement;
    AvahiSimplePoll* poll = nullptr;
    AvahiSEntryGroup* group = nullptr;
    std::string instance;  // the services' instance name, after collisions
    bool failed = false;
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
        std::fprintf(stderr, "cannot save the host name in %s: %s\n", file.c_str(), std::strerror(errno));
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

int add_service(AvahiServer* server, Responder& responder, const char* type, std::uint16_t port,
                AvahiStringList* txt)
{
    return avahi_server_add_service_strlst(server, responder.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                           AvahiPublishFlags(0), responder.instance.c_str(), type, nullptr,
                                           nullptr, port, txt);
}

// (Re)publishes every service under the host name in force.
void publish_services(AvahiServer* server, Responder& responder)
{
    if (responder.group == nullptr)
        responder.group = avahi_s_entry_group_new(server, on_group, &responder);
    else
        avahi_s_entry_group_reset(responder.group);
    if (responder.group == nullptr)
        return fail(responder, "cannot make the mDNS service group", avahi_server_errno(server));

    const Announcement& a = responder.announcement;
    int result = 0;
    if (a.ssh_port != 0) {
        result = add_service(server, responder, "_ssh._tcp", a.ssh_port, nullptr);
        if (result == 0)
            result = add_service(server, responder, "_sftp-ssh._tcp", a.ssh_port, nullptr);
    }
    if (result == 0 && a.ftp_port != 0) {
        std::string path = "path=" + a.ftp_path;
        AvahiStringList* txt = path.size() <= kTxtMax ? avahi_string_list_new(path.c_str(), nullptr) : nullptr;
        result = add_service(server, responder, "_ftp._tcp", a.ftp_port, txt);
        avahi_string_list_free(txt);
    }
    if (result == 0)
        result = avahi_s_entry_group_commit(responder.group);
    if (result != 0)
        fail(responder, "cannot announce the services", result);
}

void on_group(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state, void* data)
{
    Responder& responder = *static_cast<Responder*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        char* next = avahi_alternative_service_name(responder.instance.c_str());
        std::fprintf(stderr, "service name %s is taken; now %s\n", responder.instance.c_str(), next);
        responder.instance = next;
        avahi_free(next);
        publish_services(server, responder);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        fail(responder, "the services could not be announced", avahi_server_errno(server));
    }
}

void on_server(AvahiServer* server, AvahiServerState state, void* data)
{
    Responder& responder = *static_cast<Responder*>(data);
    switch (state) {
    case AVAHI_SERVER_RUNNING:
        std::fprintf(stderr, "announcing %s\n", avahi_server_get_host_name_fqdn(server));
        keep_name(responder, avahi_server_get_host_name_fqdn(server));
        publish_services(server, responder);
        break;
    case AVAHI_SERVER_COLLISION: {
        char* next = avahi_alternative_host_name(avahi_server_get_host_name(server));
        std::fprintf(stderr, "host name %s is taken; now %s\n", avahi_server_get_host_name(server), next);
        int result = avahi_server_set_host_name(server, next);
        avahi_free(next);
        if (result != 0)
            fail(responder, "cannot change the host name", result);
        break;
    }
    case AVAHI_SERVER_REGISTERING:
        // A new host name is being probed; the services follow once it holds.
        forget_name(responder);
        if (responder.group != nullptr)
            avahi_s_entry_group_reset(responder.group);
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

// Signals stay blocked but during the wait itself, so a stop that arrives
// between two turns still ends the wait at once.
int poll_with_signals(pollfd* fds, unsigned count, int timeout, void* mask)
{
    timespec limit{timeout / 1000, (timeout % 1000) * 1'000'000L};
    int result = ::ppoll(fds, count, timeout < 0 ? nullptr : &limit, static_cast<const sigset_t*>(mask));
    return result < 0 && errno == EINTR ? 0 : result;
}

void log_to_stderr(AvahiLogLevel level, const char* text)
{
    if (level <= AVAHI_LOG_NOTICE)
        std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int run_responder(const Announcement& announcement, const volatile std::sig_atomic_t& stop)
{
    if (loopback_ipv4(announcement.bind_address.c_str()))
        return report_error("nothing to announce: %s is a loopback address", announcement.bind_address.c_str());
    std::string interface;
    if (announcement.bind_address != "0.0.0.0" && interface_of(announcement.bind_address, interface) != 0)
        return -1;

    sigset_t stops, waiting;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &waiting);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&waiting, sig);

    avahi_set_log_function(log_to_stderr);
    Responder responder{announcement, avahi_simple_poll_new(), nullptr, announcement.host, false};
    if (responder.poll == nullptr)
        return report_error("out of memory");
    avahi_simple_poll_set_func(responder.poll, poll_with_signals, &waiting);

    // The servers listen on IPv4 only: no AAAA record may send a client
    // where nobody answers.
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.host_name = avahi_strdup(announcement.host.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.enable_wide_area = 0;
    if (!interface.empty())
        config.allow_interfaces = avahi_string_list_add(nullptr, interface.c_str());
    int error = 0;
    AvahiServer* server =
        avahi_server_new(avahi_simple_poll_get(responder.poll), &config, on_server, &responder, &error);
    avahi_server_config_free(&config);
    if (server == nullptr) {
        avahi_simple_poll_free(responder.poll);
        return report_error("cannot start mDNS: %s", avahi_strerror(error));
    }

    while (!stop && !responder.failed && avahi_simple_poll_iterate(responder.poll, -1) == 0) {
    }

    // Freeing the group and the server sends the goodbyes.
    if (responder.group != nullptr)
        avahi_s_entry_group_free(responder.group);
    avahi_server_free(server);
    avahi_simple_poll_free(responder.poll);
    forget_name(responder);
    ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
    return responder.failed ? -1 : 0;
}

}  // namespace qg::mdns
