/*
 * Turns a key=value text file into a Config, driven by one table. Each kOptions entry pairs a key
 * with a Target, a variant that holds the member to fill and, through its type, the rule for the
 * value. load_config splits each line, finds the option and calls apply, whose Visitor checks the
 * text and stores it. When all lines are in, check_supported tests the finished Config, since some
 * of its rules involve defaults or two fields at once.
 */
#include "config.hpp"
#include "control.hpp"

#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <variant>
#include <vector>

namespace qg::ftp {

namespace {

// The bounds are inclusive and are compared after conversion; octal affects only how the digits
// are read.
struct Number {
    std::uint32_t Config::* field;
    std::uint32_t min;
    std::uint32_t max;
    bool octal;
};
// Path, Account and Address all wrap the same kind of member pointer. They are separate types so
// that std::visit can pick a different check for each.
struct Path {
    std::string Config::* field;
};
struct Account {
    std::string Config::* field;
};
struct Address {
    std::string Config::* field;
};
// A well-formed YES/NO that changes nothing here: the server picks its
// process layout from the identity it was started with.
struct AcceptedBool {};
using Target = std::variant<bool Config::*, Number, Path, Account, Address, AcceptedBool>;

// The key views a string literal in kOptions, so it stays valid for the whole run; load_config
// depends on that when it remembers keys.
struct Option {
    std::string_view key;
    Target target;
};

// Every option the server understands; anything else stops it, so a typo
// never silently leaves a default in force.
const Option kOptions[] = {
    {"listen", &Config::listen},
    {"background", &Config::background},
    {"listen_address", Address{&Config::listen_address}},
    {"listen_port", Number{&Config::listen_port, 1, 65535, false}},
    {"anonymous_enable", &Config::anonymous_enable},
    {"local_enable", &Config::local_enable},
    {"write_enable", &Config::write_enable},
    {"no_anon_password", &Config::no_anon_password},
    {"anon_upload_enable", &Config::anon_upload_enable},
    {"anon_mkdir_write_enable", &Config::anon_mkdir_write_enable},
    {"anon_other_write_enable", &Config::anon_other_write_enable},
    {"anon_world_readable_only", &Config::anon_world_readable_only},
    {"anon_umask", Number{&Config::anon_umask, 0, 0777, true}},
    {"local_umask", Number{&Config::local_umask, 0, 0777, true}},
    {"chroot_local_user", &Config::chroot_local_user},
    {"allow_writeable_chroot", &Config::allow_writeable_chroot},
    {"local_root", Path{&Config::local_root}},
    {"run_as_launching_user", &Config::run_as_launching_user},
    {"one_process_model", AcceptedBool{}},
    {"ftp_username", Account{&Config::ftp_username}},
    {"anon_root", Path{&Config::anon_root}},
    {"nopriv_user", Account{&Config::nopriv_user}},
    {"secure_chroot_dir", Path{&Config::secure_chroot_dir}},
    {"userlist_enable", &Config::userlist_enable},
    {"userlist_deny", &Config::userlist_deny},
    {"userlist_file", Path{&Config::userlist_file}},
    {"check_shell", &Config::check_shell},
    {"pasv_enable", &Config::pasv_enable},
    {"port_enable", &Config::port_enable},
    {"pasv_min_port", Number{&Config::pasv_min_port, 0, 65535, false}},
    {"pasv_max_port", Number{&Config::pasv_max_port, 0, 65535, false}},
    {"max_clients", Number{&Config::max_clients, 0, 100000, false}},
    {"max_per_ip", Number{&Config::max_per_ip, 0, 100000, false}},
    {"idle_session_timeout", Number{&Config::idle_session_timeout, 0, 86400, false}},
    {"session_support", &Config::session_support},
    {"xferlog_enable", &Config::xferlog_enable},
    {"seccomp_sandbox", &Config::seccomp_sandbox},
};

// Comparing sizes first spares building the upper-case copies for most mismatches.
bool equals_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

// vsftpd's spellings of a boolean.
bool parse_bool(std::string_view text, bool& out)
{
    for (std::string_view yes : {"YES", "TRUE", "1"})
        if (equals_nocase(text, yes))
            return out = true, true;
    // The comma expression stores the value and then returns true for "understood", so NO gives
    // out = false but still returns true. For unknown text out isn't touched.
    for (std::string_view no : {"NO", "FALSE", "0"})
        if (equals_nocase(text, no))
            return out = false, true;
    return false;
}

// Leaves out unchanged unless the whole text is accepted, so a refused value never overwrites the
// default.
bool parse_number(std::string_view text, const Number& rule, std::uint32_t& out)
{
    // Nine digits at most is 999999999, which fits in 32 bits, so the loop below can't overflow
    // and needs no check of its own.
    if (text.empty() || text.size() > 9)
        return false;
    std::uint32_t base = rule.octal ? 8 : 10;
    std::uint32_t value = 0;
    for (char c : text) {
        // For octal the first refused character is '8', for decimal it is the one after '9'.
        // Signs, blanks and prefixes such as 0x fail here too.
        if (c < '0' || c >= static_cast<char>('0' + base))
            return false;
        // Octal "077" goes 0, 7, 63; decimal "21" goes 2, 21.
        value = value * base + static_cast<std::uint32_t>(c - '0');
    }
    if (value < rule.min || value > rule.max)
        return false;
    out = value;
    return true;
}

bool valid_account(std::string_view text)
{
    // Accepts 1 to 63 characters from a plain ASCII set, whatever the locale. This checks only the
    // spelling, not whether the account exists.
    return !text.empty() && text.size() < 64 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
           });
}

// The value's complaint, or nullptr when it was stored.
const char* apply(const Option& option, std::string_view value, Config& config)
{
    // One overload for each alternative of Target. A new alternative without a matching overload
    // fails to compile, so no option kind can be forgotten.
    struct Visitor {
        std::string_view value;
        Config& config;
        const char* operator()(bool Config::* field) const
        {
            return boolean(config.*field);
        }
        const char* operator()(AcceptedBool) const
        {
            // A throwaway place for the result: the text is still parsed, so
            // one_process_model=maybe is refused while YES and NO are accepted without effect.
            bool ignored;
            return boolean(ignored);
        }
        const char* boolean(bool& out) const { return parse_bool(value, out) ? nullptr : "expects YES or NO"; }
        const char* operator()(const Number& rule) const
        {
            // parse_number writes straight into the member chosen by the rule.
            if (parse_number(value, rule, config.*rule.field))
                return nullptr;
            return rule.octal ? "expects an octal mask from 0 to 777" : "expects a number in range";
        }
        const char* operator()(const Path& rule) const
        {
            // The empty test must come first, because front() on an empty view is undefined. The
            // size limit is strict, which leaves room for a terminating null within kPathSize.
            if (value.empty() || value.front() != '/' || value.size() >= qg::kPathSize)
                return "expects an absolute path";
            config.*rule.field = std::string(value);
            return nullptr;
        }
        const char* operator()(const Account& rule) const
        {
            if (!valid_account(value))
                return "expects an account name";
            config.*rule.field = std::string(value);
            return nullptr;
        }
        const char* operator()(const Address& rule) const
        {
            // A string_view need not end in a null, so the value is copied before c_str() goes to
            // valid_ipv4.
            std::string text(value);
            if (text.size() >= 64 || !valid_ipv4(text.c_str()))
                return "expects an IPv4 address";
            config.*rule.field = text;
            return nullptr;
        }
    };
    return std::visit(Visitor{value, config}, option.target);
}

// Values that are well formed but describe a server this one is not.
int check_supported(const char* path, const Config& config)
{
    // listen is false by default, so a file has to say listen=YES; an empty file is turned down
    // here.
    if (!config.listen)
        return report_error("%s: listen=NO (started from inetd) is not supported", path);
    if (config.background)
        return report_error("%s: background=YES is not supported; the server stays in the foreground", path);
    if (config.port_enable)
        return report_error("%s: port_enable=YES is not supported; only passive mode is offered", path);
    if (config.session_support)
        return report_error("%s: session_support=YES is not supported", path);
    // Both ports are 0, or neither is. The second half catches 0 with 2000, which the plain
    // comparison lets through; 2000 with 2000 is a valid range of one port.
    if (config.pasv_min_port > config.pasv_max_port || (config.pasv_min_port == 0) != (config.pasv_max_port == 0))
        return report_error("%s: pasv_min_port must not exceed pasv_max_port", path);
    return 0;
}

}  // namespace

int load_config(const char* path, Config& config)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return report_error("cannot read %s: %s", path, std::strerror(errno));
    // Starts from the defaults, so nothing from an earlier load survives. A file that can't be
    // opened leaves the caller's config alone, but a later error leaves it partly filled.
    config = Config{};
    std::vector<std::string_view> seen;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline removes only the newline, so a file with CRLF endings would otherwise carry a
        // carriage return into each value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        // The first equals sign divides the line, so a value may contain more of them. Nothing is
        // trimmed: "listen =YES" looks for the key "listen " and is reported as unknown.
        std::size_t equals = line.find('=');
        std::string_view key = std::string_view(line).substr(0, equals);
        if (equals == std::string::npos)
            return report_error("%s:%u: expected key=value", path, number);
        std::string_view value = std::string_view(line).substr(equals + 1);
        const Option* option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                            [&](const Option& o) { return o.key == key; });
        if (option == std::end(kOptions))
            return report_error("%s:%u: unknown option %.*s", path, number, static_cast<int>(key.size()),
                                key.data());
        // Found even when both lines give the same value, so a file never depends on which of two
        // settings comes last.
        if (std::find(seen.begin(), seen.end(), option->key) != seen.end())
            return report_error("%s:%u: %.*s is set twice", path, number, static_cast<int>(key.size()), key.data());
        // Stores the table's key, not the local one, which points into line and would dangle or
        // change when the next line is read.
        seen.push_back(option->key);
        if (const char* complaint = apply(*option, value, config))
            return report_error("%s:%u: %.*s %s", path, number, static_cast<int>(key.size()), key.data(),
                                complaint);
    }
    // The loop ends in the same way at end of file and on a read error; only bad() tells them
    // apart, so a half-read file isn't taken as complete.
    if (in.bad())
        return report_error("cannot read %s: %s", path, std::strerror(errno));
    return check_supported(path, config);
}

}  // namespace qg::ftp
