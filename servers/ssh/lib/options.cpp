/*
 * Turns argv into a ServerOptions in one pass. Flags without a value are dealt with at once, and
 * the rest take the following word, which parse_listen and parse_number check before the loop
 * moves on. The first bad word ends the parse with complain()'s result, and options then keeps
 * whatever was set so far. What the words left open is settled only after the loop: a host key is
 * required, while a missing listen address falls back to a default.
 */
#include "options.hpp"

#include "diag.hpp"

#include <charconv>
#include <string_view>

namespace qg::ssh {

namespace {

constexpr int kMaxAuthTries = 100;
// One year, 31536000 seconds, which still fits an int.
constexpr int kMaxIdleSeconds = 86400 * 365;

// Accepts plain decimal digits only. from_chars stops at the first character it cannot use, so
// "12x" is caught by comparing result.ptr with the end, and a sign is refused by hand because "-0"
// would otherwise pass a range starting at 0. value is written before the range is checked, so it
// may hold an out-of-range number when this returns false.
bool parse_number(std::string_view text, int low, int high, int& value)
{
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && text.front() != '+' && text.front() != '-' && result.ec == std::errc() &&
           result.ptr == text.data() + text.size() && value >= low && value <= high;
}

bool valid_port(std::string_view text)
{
    int port = 0;
    return parse_number(text, 1, 65535, port);
}

// "PORT", "HOST:PORT" or "[HOST]:PORT".
int parse_listen(std::string_view text, ListenAddress& address)
{
    std::string_view host;
    std::string_view port = text;
    bool bracketed = !text.empty() && text.front() == '[';
    // "[::1]:2222" splits at 4, giving host "::1" and port "2222"; a bare "2222" has no split and
    // leaves the host empty.
    std::size_t split = bracketed ? text.find("]:") : text.rfind(':');
    if (split != std::string_view::npos) {
        host = bracketed ? text.substr(1, split - 1) : text.substr(0, split);
        port = text.substr(split + (bracketed ? 2 : 1));
    }
    // Without brackets the last colon ends the host, so "::1:22" would leave "::1"; a host with a
    // colon must be bracketed.
    if ((bracketed && split == std::string_view::npos) || (!bracketed && host.find(':') != std::string_view::npos))
        return complain("invalid listen address %s", std::string(text).c_str());
    if (!valid_port(port))
        return complain("invalid port in listen address %s", std::string(text).c_str());
    address.host = host;
    address.port = port;
    return 0;
}

}  // namespace

int parse_server_options(int argc, char** argv, ServerOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word.size() != 2 || word[0] != '-')
            return complain("unknown argument %s", argv[i]);
        char letter = word[1];
        switch (letter) {
        case 'F':  // always in the foreground
        case 'E':  // always logs to standard error
        case 'j':  // no local forwarding: never offered anyway
        case 'k':  // no remote forwarding: never offered anyway
            continue;
        case 's':
            options.passwords = false;
            continue;
        case 'p':
        case 'r':
        case 'D':
        case 'P':
        case 'T':
        case 'I':
            break;
        default:
            return complain("unknown option %s", argv[i]);
        }
        if (i + 1 >= argc)
            return complain("option -%c needs a value", letter);
        // The next word is taken whatever it looks like, and i now points at it, so argv[i] in the
        // messages below is the value.
        std::string_view value = argv[++i];
        switch (letter) {
        case 'p': {
            ListenAddress address;
            if (parse_listen(value, address) != 0)
                return -1;
            options.listen.push_back(address);
            break;
        }
        case 'r':
            options.host_key = value;
            break;
        case 'D':
            options.keys_dir = value;
            break;
        case 'P':
            options.pid_file = value;
            break;
        case 'T':
            if (!parse_number(value, 1, kMaxAuthTries, options.max_auth_tries))
                return complain("option -T needs a number from 1 to %d, not %s", kMaxAuthTries, argv[i]);
            break;
        case 'I':
            if (!parse_number(value, 0, kMaxIdleSeconds, options.idle_seconds))
                return complain("option -I needs a number of seconds from 0 to %d, not %s", kMaxIdleSeconds,
                                argv[i]);
            break;
        }
    }
    if (options.host_key.empty())
        return complain("no host key; give one with -r FILE");
    if (options.listen.empty())
        options.listen.push_back({"", "22"});
    return 0;
}

}  // namespace qg::ssh
