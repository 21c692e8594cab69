#pragma once

// A server's login record as the owner reads it.
#include "diagnostics/login_record.hpp"

#include <string>
#include <vector>

namespace qgtest {

struct Refusal {
    std::string address;
    std::string account;
    std::string method;
    std::string reason;  // in the owner's words
    unsigned attempts = 0;
    std::string key;     // the offered key's fingerprint
};

// The refusals of the record file at path, newest first; empty when there
// is no record.
std::vector<Refusal> read_refusals(const std::string& path);
// The last login of that record; address empty when there is none.
Refusal read_last_login(const std::string& path);

// "SHA256:..." of a public key file, as ssh-keygen -l prints it.
std::string key_fingerprint(const std::string& public_key_file);

}  // namespace qgtest
