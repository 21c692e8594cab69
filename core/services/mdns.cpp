// The mDNS announcer of the session: which services it announces, under
// which name, and telling it when they change.
#include "services/services.hpp"

#include "foundation/account.hpp"
#include "foundation/paths.hpp"
#include "foundation/random_hex.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace qg {

namespace {

// 16 random bytes in hex: nothing of the owner or the device is in it.
constexpr std::size_t kIdLength = 32;
constexpr std::size_t kNameDigits = 4;

bool hex_digits(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Reads the identifier, or makes one when the file is missing or damaged.
int installation_id(const Settings& settings, char (&id)[kIdLength + 1])
{
    char path[kPathSize], temporary[kPathSize];
    if (join_path(path, settings.state_dir, "mdns-id") != 0 ||
        join_path(temporary, settings.state_dir, ".mdns-id.XXXXXX") != 0)
        return -1;
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        char text[kIdLength + 2] = {};
        ssize_t n = ::read(fd.get(), text, sizeof text - 1);
        std::string_view line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (line.size() == kIdLength + 1 && line.back() == '\n' && hex_digits(line.substr(0, kIdLength))) {
            std::memcpy(id, text, kIdLength);
            id[kIdLength] = '\0';
            return 0;
        }
    } else if (errno != ENOENT) {
        return report_error("cannot read %s: %s", path, std::strerror(errno));
    }

    if (!random_hex(id, kIdLength / 2))
        return report_error("cannot make the mDNS host name: no random bytes");
    char line[kIdLength + 2];
    std::snprintf(line, sizeof line, "%s\n", id);
    if (replace_file(temporary, path, std::string_view(line, kIdLength + 1)) != ReplaceResult::ok)
        return report_error("cannot save %s: %s", path, std::strerror(errno));
    return 0;
}

std::int32_t wanted_services(const Settings& settings, const Session& session)
{
    if (settings.mdns == 0 || loopback_ipv4(settings.bind_address))
        return 0;
    std::int32_t wanted = 0;
    for (const ServiceRow& row : kServices)
        if (session.*row.slot != 0)
            wanted |= row.announce;
    return wanted;
}

// The folder an FTP login starts in, as the client sees it: a confined
// session (anonymous, or a server run by the superuser) starts at "/".
const char* ftp_start(const Settings& settings)
{
    return settings.ftp_auth == FtpAuth::anonymous || ::geteuid() == 0 ? "/" : settings.ftp_root;
}

// "quillgate-XXXX" from the installation's identifier, made on first use.
int host_name(const Settings& settings, char (&name)[32])
{
    char id[kIdLength + 1];
    if (installation_id(settings, id) != 0)
        return -1;
    std::snprintf(name, sizeof name, "quillgate-%.*s", static_cast<int>(kNameDigits), id);
    return 0;
}

// The service options of the announcer's command line, and of the services
// file that tells a running announcer of a new set: one word a line there.
std::vector<std::string> service_words(const Settings& settings, std::int32_t services)
{
    std::vector<std::string> words;
    if ((services & kAnnounceSsh) != 0) {
        words.insert(words.end(), {"--ssh", std::to_string(settings.ssh_port), "--sftp-path", settings.ftp_root});
        Account account;
        if (account.find(::geteuid()))
            words.insert(words.end(), {"--ssh-user", account.entry().pw_name});
    }
    if ((services & kAnnounceFtp) != 0) {
        words.insert(words.end(), {"--ftp", std::to_string(settings.ftp_port), ftp_start(settings)});
        if (settings.ftp_auth == FtpAuth::password)
            words.insert(words.end(), {"--ftp-user", settings.ftp_user});
    }
    if ((services & kAnnounceWeb) != 0)
        words.insert(words.end(), {"--web", std::to_string(settings.web_port)});
    return words;
}

int write_services_file(const Settings& settings, const std::vector<std::string>& words)
{
    char path[kPathSize], temporary[kPathSize];
    if (join_path(path, settings.runtime_dir, kMdnsServicesFile) != 0 ||
        join_path(temporary, settings.runtime_dir, ".mdns-services.XXXXXX") != 0)
        return -1;
    std::string text;
    for (const std::string& word : words)
        text += word + "\n";
    if (replace_file(temporary, path, text) != ReplaceResult::ok)
        return report_error("cannot save %s: %s", path, std::strerror(errno));
    return 0;
}

int start_announcer(const Settings& settings, Session& session, std::int32_t services)
{
    char program[kPathSize], name_file[kPathSize], services_file[kPathSize];
    char host[32];
    if (join_path(program, settings.root, "bin/quillgate") != 0 || host_name(settings, host) != 0 ||
        join_path(name_file, settings.runtime_dir, kMdnsNameFile) != 0 ||
        join_path(services_file, settings.runtime_dir, kMdnsServicesFile) != 0)
        return -1;
    std::vector<std::string> services_words = service_words(settings, services);
    if (write_services_file(settings, services_words) != 0)
        return -1;
    std::vector<std::string> words = {program,  kMdnsAnnouncerWord, "--host",        host,
                                      "--bind", settings.bind_address, "--name-file", name_file,
                                      "--services-file", services_file};
    words.insert(words.end(), services_words.begin(), services_words.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return launch_service(settings, &session.mdns_pid, argv.data(), "mdns", 0);
}

}  // namespace

void follow_services(const Settings& settings, Session& session)
{
    std::int32_t wanted = wanted_services(settings, session);
    if (wanted == session.mdns_services)
        return;
    std::int32_t before = session.mdns_services;
    session.mdns_services = wanted;
    // A running announcer takes the new set in place, so that a service
    // that stays is never withdrawn from the network's view.
    if (wanted != 0 && before != 0 && session.mdns_pid != 0) {
        write_services_file(settings, service_words(settings, wanted));
        return;
    }
    if (stop_slot(session.mdns_pid, "mdns") != 0 || wanted == 0)
        return;
    start_announcer(settings, session, wanted);
}

}  // namespace qg
