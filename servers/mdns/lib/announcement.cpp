/*
 * Turns option words into checked settings for the announcer. One parser, parse_service_option,
 * serves two callers: parse_announcement uses it on the command line to pick out and count the
 * service words, then passes them to parse_services, which also takes the words of the services
 * file. Results are filled in as parsing goes, so after -1 out may be half filled. The rest checks
 * host labels and derives the numbered ones used when a name is taken.
 */
#include "announcement.hpp"

#include "foundation/paths.hpp"
#include "foundation/port.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qg::mdns {

namespace {

constexpr const char* kUsage =
    "usage: quillgate mdns-announcer --host NAME --bind ADDRESS [--ssh PORT [--ssh-user NAME] [--sftp-path PATH]] "
    "[--ftp PORT PATH [--ftp-user NAME]] [--web PORT] [--name-file PATH] [--services-file PATH]";

// Plain ASCII ranges, since isalnum would depend on the locale.
bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int port_value(const char* text, std::uint16_t& port)
{
    std::uint32_t value = 0;
    if (parse_port(text, &value) != 0)
        return -1;
    port = static_cast<std::uint16_t>(value);
    return 0;
}

// A path a session names: absolute and short enough for its buffers.
bool session_path(const std::string& path) { return !path.empty() && path.front() == '/' && path.size() < kPathSize - 8; }

// A login account: what a TXT string can carry whole.
bool account_name(const std::string& name)
{
    // With "u=" in front, 63 bytes make 65, well below the 255 a TXT string holds.
    return !name.empty() && name.size() < 64 && name.find_first_of(" \t\n=") == std::string::npos;
}

// One option of the words at i, into announcement or services; how many
// words it took (1 or more), 0 when the option is not a service's, -1 after
// a report.
int parse_service_option(const std::vector<std::string>& words, std::size_t i, Services& out)
{
    const std::string& option = words[i];
    int values = option == "--ftp" ? 2 : 1;
    bool known = option == "--ssh" || option == "--ssh-user" || option == "--sftp-path" || option == "--ftp" ||
                 option == "--ftp-user" || option == "--web";
    if (!known)
        return 0;
    // The last value sits at i + values, which must be a valid index: "--ftp 21" alone is 2 words,
    // 0 + 2 >= 2, and is refused.
    if (i + static_cast<std::size_t>(values) >= words.size())
        return report_error("option %s needs %s", option.c_str(), values == 2 ? "a port and a path" : "a value");
    const std::string& value = words[i + 1];
    if (option == "--ssh") {
        if (port_value(value.c_str(), out.ssh_port) != 0)
            return -1;
    } else if (option == "--web") {
        if (port_value(value.c_str(), out.web_port) != 0)
            return -1;
    } else if (option == "--ftp") {
        if (port_value(value.c_str(), out.ftp_port) != 0)
            return -1;
        out.ftp_path = words[i + 2];
        if (out.ftp_path.empty() || out.ftp_path.front() != '/')
            return report_error("invalid FTP path: %s", words[i + 2].c_str());
    } else if (option == "--sftp-path") {
        out.sftp_path = value;
        if (!session_path(value))
            return report_error("invalid SFTP path: %s", value.c_str());
    } else {
        (option == "--ssh-user" ? out.ssh_user : out.ftp_user) = value;
        if (!account_name(value))
            return report_error("invalid account: %s", value.c_str());
    }
    // Counts the option word too: 3 for --ftp, 2 for the others.
    return values + 1;
}

}  // namespace

bool valid_host_label(const std::string& label)
{
    // The empty test comes first because front() and back() need a character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!alphanumeric(c) && c != '-')
            return false;
    return true;
}

int parse_services(const std::vector<std::string>& words, Services& out)
{
    // Starting from defaults, a port option left out means that server is not running, whatever
    // out held before. Of a repeated option the last one wins.
    out = Services{};
    for (std::size_t i = 0; i < words.size();) {
        int taken = parse_service_option(words, i, out);
        if (taken < 0)
            return -1;
        if (taken == 0)
            return report_error("unknown option: %s", words[i].c_str());
        i += static_cast<std::size_t>(taken);
    }
    // Port 0 stands for a server that is not running, so accounts or paths alone are refused. When
    // the services file is read again, this failure leaves the previous set announced.
    if (out.ssh_port == 0 && out.ftp_port == 0 && out.web_port == 0)
        return report_error("nothing to announce: no --ssh, --ftp or --web");
    return 0;
}

int parse_announcement(int argc, char** argv, Announcement& out)
{
    out = Announcement{};
    // Skips argv[0], so argc must be at least 1.
    std::vector<std::string> words(argv + 1, argv + argc);
    std::vector<std::string> service_words;
    bool bind_given = false;
    for (std::size_t i = 0; i < words.size();) {
        // Only the check and the word count matter here; parse_services reads the same words again
        // into the real result.
        Services ignored;
        int taken = parse_service_option(words, i, ignored);
        if (taken < 0)
            return -1;
        if (taken > 0) {
            service_words.insert(service_words.end(), words.begin() + static_cast<long>(i),
                                 words.begin() + static_cast<long>(i) + taken);
            i += static_cast<std::size_t>(taken);
            continue;
        }
        const std::string& option = words[i];
        if (i + 1 >= words.size())
            return report_error("option %s needs a value", option.c_str());
        const std::string& value = words[i + 1];
        if (option == "--host") {
            out.host = value;
            if (!valid_host_label(out.host))
                return report_error("invalid host name: %s", value.c_str());
        } else if (option == "--bind") {
            if (!valid_ipv4(value.c_str()))
                return report_error("invalid bind address: %s", value.c_str());
            out.bind_address = value;
            bind_given = true;
        } else if (option == "--name-file" || option == "--services-file") {
            (option == "--name-file" ? out.name_file : out.services_file) = value;
            if (!session_path(value))
                return report_error("invalid %s file: %s", option == "--name-file" ? "name" : "services",
                                    value.c_str());
        } else {
            return report_error("unknown option: %s", option.c_str());
        }
        i += 2;
    }
    if (out.host.empty() || !bind_given)
        return report_error("%s", kUsage);
    return parse_services(service_words, out.services);
}

std::string numbered_name(const std::string& base, unsigned n)
{
    // 0 and 1 both mean base itself, uncut.
    if (n <= 1)
        return base;
    std::string suffix = "-" + std::to_string(n);
    constexpr std::size_t kLabelMax = 63;
    // Room for the suffix comes out of the base: for n = 10, "-10" leaves 60 of the 63 bytes. The
    // min keeps the unsigned subtraction from wrapping.
    std::string name = base.substr(0, kLabelMax - std::min(suffix.size(), kLabelMax));
    // The cut may fall just after a hyphen, which would give a doubled one such as "a--2".
    while (!name.empty() && name.back() == '-')
        name.pop_back();
    return name + suffix;
}

}  // namespace qg::mdns
