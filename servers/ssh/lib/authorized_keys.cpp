/*
 * Decides whether a client's public key may log in, and with which limits, by scanning an
 * authorized_keys file. key_authorized reads the whole file, splits each line into views of that
 * text, and compares keys before it looks at options. Only a line whose key matches has its
 * options applied, and these can still refuse it, in which case the scan goes on to later lines.
 * The first line that passes both steps decides the grant. Helpers consume their input by
 * shrinking the string_view they are given.
 */
#include "authorized_keys.hpp"

#include "foundation/files.hpp"
#include "foundation/unique_fd.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

// Matched exactly, case included. split_key_line also uses this list to tell whether a line starts
// with a key type or with options.
constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa",
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view skip_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

// Returns the next run of non-blank characters and moves text past it; the word is empty once
// nothing is left.
std::string_view next_word(std::string_view& text)
{
    text = skip_blanks(text);
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end]))
        ++end;
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

bool supported_type(std::string_view type)
{
    for (std::string_view known : kKeyTypes)
        if (type == known)
            return true;
    return false;
}

// Splits "a,b=\"x,y\",c" into name and unquoted value, one option per call.
bool next_option(std::string_view& text, std::string& name, std::optional<std::string>& value, bool& ok)
{
    // ok is separate from the return value: false with ok true means the end of the list, while a
    // syntax error returns true with ok false, so the caller must check ok before using name or
    // value.
    ok = true;
    if (text.empty())
        return false;
    std::size_t end = 0;
    while (end < text.size() && text[end] != ',' && text[end] != '=')
        ++end;
    name.assign(text.substr(0, end));
    text.remove_prefix(end);
    // An option without "=" leaves value unset, which is how the caller tells a flag from an
    // option with an empty value, as in command="".
    value.reset();
    if (!text.empty() && text.front() == '=') {
        text.remove_prefix(1);
        // Values must be quoted: command=ls is malformed, command="ls" is not.
        if (text.empty() || text.front() != '"') {
            ok = false;
            return true;
        }
        text.remove_prefix(1);
        std::string unquoted;
        bool closed = false;
        while (!text.empty()) {
            char c = text.front();
            text.remove_prefix(1);
            // Only \" is an escape; any other backslash stays in the value, so "a\n" keeps both
            // characters.
            if (c == '\\' && !text.empty() && text.front() == '"') {
                unquoted += '"';
                text.remove_prefix(1);
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                unquoted += c;
            }
        }
        if (!closed) {
            ok = false;
            return true;
        }
        value = std::move(unquoted);
    }
    // After an option only a comma or the end may follow, so a="x"b is malformed.
    if (!text.empty()) {
        if (text.front() != ',') {
            ok = false;
            return true;
        }
        text.remove_prefix(1);
    }
    return true;
}

// Compares the first BITS bits of two addresses of the same family. An IPv4 range never matches an
// IPv6 address, and a range that does not parse matches nothing.
bool range_matches(std::string_view range, const std::string& address)
{
    std::size_t slash = range.find('/');
    std::string network(range.substr(0, slash));
    std::string_view bits_text = range.substr(slash + 1);
    // Three digits at most also keep the sum below from overflowing.
    if (bits_text.empty() || bits_text.size() > 3)
        return false;
    int bits = 0;
    for (char c : bits_text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        bits = bits * 10 + (c - '0');
    }
    unsigned char want[16];
    unsigned char have[16];
    int length = 0;
    if (::inet_pton(AF_INET, network.c_str(), want) == 1 && ::inet_pton(AF_INET, address.c_str(), have) == 1)
        length = 4;
    else if (::inet_pton(AF_INET6, network.c_str(), want) == 1 && ::inet_pton(AF_INET6, address.c_str(), have) == 1)
        length = 16;
    else
        return false;
    if (bits > length * 8)
        return false;
    for (int i = 0; i < length && bits > 0; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((want[i] & mask) != (have[i] & mask))
            return false;
    }
    return true;
}

}  // namespace

// The parts are views into line, so they are valid only as long as its text is.
bool split_key_line(std::string_view line, KeyLine& parts)
{
    std::string_view rest = skip_blanks(line);
    if (rest.empty() || rest.front() == '#' || rest.front() == '\r')
        return false;
    parts.options = {};
    // Looks ahead on a copy, so that rest still starts at the first word if that turns out to be
    // options.
    std::string_view first = rest;
    std::string_view word = next_word(first);
    if (!supported_type(word)) {
        // Options run to the first blank outside double quotes.
        std::size_t end = 0;
        // Quotes keep blanks inside the options: in command="ls -l" ssh-ed25519 AAAA the options
        // end after the closing quote. An escaped quote does not end the quoted part.
        bool quoted = false;
        for (; end < rest.size(); ++end) {
            char c = rest[end];
            if (c == '\\' && quoted && end + 1 < rest.size()) {
                ++end;
                continue;
            }
            if (c == '"')
                quoted = !quoted;
            else if (is_blank(c) && !quoted)
                break;
        }
        parts.options = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    parts.type = next_word(rest);
    parts.base64 = next_word(rest);
    // In a file with CRLF line ends and no key comment, the carriage return sticks to the base64
    // text.
    while (!parts.base64.empty() && (parts.base64.back() == '\r'))
        parts.base64.remove_suffix(1);
    return supported_type(parts.type) && !parts.base64.empty();
}

bool address_matches(std::string_view patterns, const std::string& address)
{
    bool admitted = false;
    while (!patterns.empty()) {
        std::size_t comma = patterns.find(',');
        std::string_view pattern = patterns.substr(0, comma);
        patterns.remove_prefix(comma == std::string_view::npos ? patterns.size() : comma + 1);
        bool negated = !pattern.empty() && pattern.front() == '!';
        if (negated)
            pattern.remove_prefix(1);
        if (pattern.empty())
            continue;
        bool hit = pattern.find('/') != std::string_view::npos
                       ? range_matches(pattern, address)
                       : ::fnmatch(std::string(pattern).c_str(), address.c_str(), FNM_NOESCAPE) == 0;
        if (hit && negated)
            return false;
        if (hit)
            admitted = true;
    }
    return admitted;
}

bool apply_key_options(std::string_view options, const std::string& peer_address, KeyGrant& grant, std::string& why)
{
    // Starts afresh so that nothing set by an earlier refused line carries over. On a false return
    // grant may be partly filled and must not be used.
    grant = KeyGrant{};
    std::string name;
    std::optional<std::string> value;
    bool ok = true;
    while (next_option(options, name, value, ok)) {
        if (!ok) {
            why = "malformed options";
            return false;
        }
        const char* n = name.c_str();
        bool flag = !value.has_value();
        // Forwarding, agents, X11 and rc files are never offered, so both
        // the restricting and the permitting words leave nothing to do.
        if (flag && (!strcasecmp(n, "no-port-forwarding") || !strcasecmp(n, "no-agent-forwarding") ||
                     !strcasecmp(n, "no-x11-forwarding") || !strcasecmp(n, "no-user-rc") ||
                     !strcasecmp(n, "port-forwarding") || !strcasecmp(n, "agent-forwarding") ||
                     !strcasecmp(n, "x11-forwarding") || !strcasecmp(n, "user-rc")))
            continue;
        // Options apply in order, so "restrict,pty" ends with a terminal allowed and
        // "pty,restrict" without one.
        if (flag && (!strcasecmp(n, "restrict") || !strcasecmp(n, "no-pty"))) {
            grant.pty = false;
            continue;
        }
        if (flag && !strcasecmp(n, "pty")) {
            grant.pty = true;
            continue;
        }
        if (!flag && !strcasecmp(n, "command")) {
            grant.forced_command = *value;
            continue;
        }
        // Each from option must admit the client; one that does not refuses the line.
        if (!flag && !strcasecmp(n, "from")) {
            if (!address_matches(*value, peer_address)) {
                why = "from=\"" + *value + "\" does not admit " + peer_address;
                return false;
            }
            continue;
        }
        why = "unsupported option " + name;
        return false;
    }
    return true;
}

bool key_authorized(const std::string& path, ssh_key key, const std::string& peer_address, KeyGrant& grant,
                    std::string& why)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then rejects.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSmallFileLimit)
        return false;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    // Drops the unread tail if the file shrank after fstat.
    text.resize(used);

    ssh_keytypes_e offered_type = ssh_key_type(key);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        KeyLine parts;
        if (!split_key_line(line, parts))
            continue;
        // A line of another key type can never match; skip it before
        // decoding its key.
        ssh_keytypes_e line_type = ssh_key_type_from_name(std::string(parts.type).c_str());
        if (line_type != offered_type)
            continue;
        ssh_key candidate = nullptr;
        // libssh needs a terminated string, which a view into the line is not.
        std::string base64(parts.base64);
        if (ssh_pki_import_pubkey_base64(base64.c_str(), line_type, &candidate) != SSH_OK)
            continue;
        bool same = ssh_key_cmp(candidate, key, SSH_KEY_CMP_PUBLIC) == 0;
        ssh_key_free(candidate);
        if (!same)
            continue;
        // A refusal leaves its reason in why, and a later line with the same key may still admit
        // the client, so why can be set even when the result is true.
        if (apply_key_options(parts.options, peer_address, grant, why))
            return true;
    }
    return false;
}

}  // namespace qg::ssh
