#pragma once

#include <libssh/libssh.h>
#include <optional>
#include <string>
#include <string_view>

namespace qg::ssh {

// What a matching authorized_keys line allows beyond the login itself.
struct KeyGrant {
    std::optional<std::string> forced_command;  // command="..."
    bool pty = true;                            // false after no-pty or restrict
};

// One line of an authorized_keys file, split up. Options are kept as text
// until a key matches, so a bad option only refuses its own line.
struct KeyLine {
    std::string_view options;
    std::string_view type;
    std::string_view base64;
};

// Splits a line; false for blank lines, comments and lines that are not a
// key of a supported type (ssh-ed25519, ecdsa-sha2-nistp*, ssh-rsa).
bool split_key_line(std::string_view line, KeyLine& parts);

// Applies the options of a matching line for a client at peer_address.
// False, with the reason in why, when an option is not understood or the
// client's address is not admitted by from="...": the line then admits
// nobody, rather than more than it says.
bool apply_key_options(std::string_view options, const std::string& peer_address, KeyGrant& grant, std::string& why);

// True when "pattern-list" (OpenSSH's syntax: comma-separated, "*" and "?"
// wildcards, "!" negation, ADDRESS/BITS ranges) admits address.
bool address_matches(std::string_view patterns, const std::string& address);

// Searches the file (a regular file of at most 1 MiB, not followed if it
// is a symbolic link) for key. True with the grant when a line admits it;
// why explains a refused matching line for the log.
bool key_authorized(const std::string& path, ssh_key key, const std::string& peer_address, KeyGrant& grant,
                    std::string& why);

}  // namespace qg::ssh
