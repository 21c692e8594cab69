/*
 * Builds a Settings record from defaults and at most one settings file. load_settings resolves the
 * root first, because the default state_dir and the path of the file derive from it, then fills in
 * the defaults and lets each accepted line overwrite one. A line is stripped of blanks and split,
 * its key is looked up in kKeys, and the index found selects the parser in apply_setting. The
 * first refused line ends the load; after the last one, validate_settings judges the values
 * together.
 */
#include "settings/settings.hpp"

#include "foundation/account.hpp"
#include "foundation/fields.hpp"
#include "foundation/paths.hpp"
#include "foundation/port.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace qg {

namespace {

bool parse_port_value(std::string_view value, std::uint32_t& port)
{
    // Room for any value load_settings can pass, since its line buffer holds at most 4195
    // characters.
    char text[4200];
    if (!store(text, value))
        return false;
    return parse_port(text, &port) == 0;
}

bool parse_directory(std::string_view value, char (&field)[4096])
{
    return !value.empty() && value.front() == '/' && value.find('\r') == std::string_view::npos &&
           store(field, value);
}

bool account_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool parse_account(std::string_view value, Settings& s)
{
    if (value == "current")
        return true;  // ftp_user already holds the launching account
    // ftp_user has 64 bytes, so 63 characters leave one for the terminator.
    if (value.empty() || value.size() > 63)
        return false;
    for (char c : value)
        if (!account_char(c))
            return false;
    return store(s.ftp_user, value);
}

bool parse_bind_address(std::string_view value, Settings& s)
{
    // valid_ipv4 reads terminated text, which a string_view does not promise, so the value is
    // copied into the field first and checked there.
    return store(s.bind_address, value) && valid_ipv4(s.bind_address);
}

// The position of the word becomes the enum value, so the tables below must keep the order of the
// enums: "both" is at index 2, which is SshAuth::both.
template <typename Enum, std::size_t N>
bool parse_choice(std::string_view value, const std::array<std::string_view, N>& words, Enum& out)
{
    for (std::size_t i = 0; i < N; ++i)
        if (value == words[i]) {
            out = static_cast<Enum>(i);
            return true;
        }
    return false;
}

constexpr std::array<std::string_view, 3> kAuthWords = {"key", "password", "both"};
constexpr std::array<std::string_view, 2> kFtpAuthWords = {"password", "anonymous"};

constexpr std::array<std::string_view, 2> kSwitchWords = {"off", "on"};
constexpr std::array<std::string_view, 2> kLibraryRefreshWords = {"auto", "manual"};

// The index of a key is both its case number in apply_setting and its bit in the seen mask of
// load_settings. Reordering the list means renumbering the cases, and a 32-bit mask has room for
// 32 keys.
constexpr std::array<std::string_view, 13> kKeys = {
    "ssh_port", "ftp_port", "pasv_min", "pasv_max", "auth",         "ftp_auth", "bind_address",
    "ftp_root", "state_dir", "ftp_user", "mdns", "library_refresh", "web_port",
};

bool apply_setting(std::size_t key, std::string_view value, Settings& s)
{
    switch (key) {
    case 0: return parse_port_value(value, s.ssh_port);
    case 1: return parse_port_value(value, s.ftp_port);
    case 2: return parse_port_value(value, s.pasv_min);
    case 3: return parse_port_value(value, s.pasv_max);
    case 4: return parse_choice(value, kAuthWords, s.auth);
    case 5: return parse_choice(value, kFtpAuthWords, s.ftp_auth);
    case 6: return parse_bind_address(value, s);
    case 7: return parse_directory(value, s.ftp_root);
    case 8: return parse_directory(value, s.state_dir);
    case 9: return parse_account(value, s);
    case 10: return parse_choice(value, kSwitchWords, s.mdns);
    case 11: return parse_choice(value, kLibraryRefreshWords, s.library_refresh);
    case 12: return parse_port_value(value, s.web_port);
    }
    return false;
}

// Opens "quillgate.conf", else "quillgate.conf.default"; a null file with
// result 0 means neither exists.
int open_settings_file(const char* root, UniqueFile& file)
{
    char path[kPathSize];
    if (join_path(path, root, "quillgate.conf") != 0)
        return -1;
    file.reset(std::fopen(path, "re"));
    if (file)
        return 0;
    // Only a missing file leads on to the default one. A file that exists but cannot be opened is
    // an error, so its settings are not silently passed over.
    if (errno != ENOENT)
        return report_error("read config: %s", std::strerror(errno));
    if (join_path(path, root, "quillgate.conf.default") != 0)
        return -1;
    file.reset(std::fopen(path, "re"));
    if (!file && errno != ENOENT)
        return report_error("read config: %s", std::strerror(errno));
    return 0;
}

int set_launching_account(Settings& s)
{
    Account account;
    if (!account.find(::geteuid()) || !store(s.ftp_user, account.entry().pw_name))
        return report_error("cannot determine the launching account");
    return 0;
}

int invalid_line(unsigned line)
{
    return report_error(kRefusedSettingsLine, line);
}

}  // namespace

std::string_view strip_blanks(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

int load_settings(Settings& s, const char* root)
{
    // Zero also serves as a default: ftp_auth becomes password, library_refresh automatic, and
    // runtime_dir stays empty until open_session fills it.
    std::memset(&s, 0, sizeof s);

    char canonical[PATH_MAX];
    if (::realpath(root, canonical) == nullptr)
        return report_error("root %s: %s", root, std::strerror(errno));
    if (!store(s.root, canonical))
        return report_error("path too long");
    if (join_path(s.state_dir, s.root, "state") != 0)
        return -1;
    store(s.bind_address, "0.0.0.0");
    store(s.ftp_root, "/mnt/ext1");
    if (set_launching_account(s) != 0)
        return -1;
    s.ssh_port = 2222;
    s.ftp_port = 2121;
    s.web_port = kDefaultWebPort;
    s.pasv_min = 50000;
    s.pasv_max = 50009;
    s.auth = SshAuth::key;
    s.mdns = 1;

    UniqueFile file;
    if (open_settings_file(s.root, file) != 0)
        return -1;
    if (!file)
        return 0;

    char buffer[4196];
    unsigned line = 0;
    unsigned seen = 0;
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        ++line;
        // Text without a line feed is either the end of the file or a piece of a line too long for
        // the buffer. Only the first is accepted.
        if (std::strchr(buffer, '\n') == nullptr && !std::feof(file.get()))
            return invalid_line(line);
        std::string_view text = strip_blanks(buffer);
        if (text.empty() || text.front() == '#')
            continue;
        // The first '=' splits the line, so a value may contain more of them: "ftp_root=/a=b"
        // gives "/a=b".
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            return invalid_line(line);
        std::string_view key = strip_blanks(text.substr(0, equals));
        std::string_view value = strip_blanks(text.substr(equals + 1));

        std::size_t index = 0;
        while (index < kKeys.size() && kKeys[index] != key)
            ++index;
        // The value is checked before the repeat, so a bad port on a repeated
        // line still gets its own report first.
        if (index == kKeys.size() || !apply_setting(index, value, s) || (seen & (1u << index)) != 0)
            return invalid_line(line);
        seen |= 1u << index;
    }
    if (std::ferror(file.get()))
        return invalid_line(line);
    // Ports are compared with one another only now, so the order of the lines does not matter:
    // ssh_port=50005 is accepted if a later line moves the passive range away from 50000 to 50009.
    return validate_settings(s);
}

}  // namespace qg
