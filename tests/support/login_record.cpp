/*
 * Turns a server's login record into strings that tests can compare. Refusals and the last login
 * both pass through refusal_of, so they come out in the same shape, and a failed read gives an
 * empty result.
 */
#include "support/login_record.hpp"

#include "support/process.hpp"

namespace qgtest {

namespace {

Refusal refusal_of(const qg::LoginEntry& entry)
{
    char reason[256];
    qg::format_refusal_reason(entry, reason, sizeof reason);
    return {entry.address, entry.account, qg::login_method_name(entry.method), reason, entry.attempts, entry.key};
}

}  // namespace

std::vector<Refusal> read_refusals(const std::string& path)
{
    qg::LoginRecord record;
    if (qg::read_login_record(path.c_str(), record) != 1)
        return {};
    const qg::LoginEntry* entries[qg::kRefusalSlots];
    std::size_t count = qg::refusals_newest_first(record, entries);
    std::vector<Refusal> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(refusal_of(*entries[i]));
    return out;
}

Refusal read_last_login(const std::string& path)
{
    qg::LoginRecord record;
    // A time of 0 marks a record that holds no login yet.
    if (qg::read_login_record(path.c_str(), record) != 1 || record.last_login.time == 0)
        return {};
    return refusal_of(record.last_login);
}

std::string key_fingerprint(const std::string& public_key_file)
{
    std::string listed = run({"ssh-keygen", "-l", "-f", public_key_file}).out;
    std::size_t start = listed.find("SHA256:");
    if (start == std::string::npos)
        return {};
    // Cuts at the next space: "256 SHA256:abc me (ED25519)" gives "SHA256:abc".
    return listed.substr(start, listed.find(' ', start) - start);
}

}  // namespace qgtest
