/*
 * Turns what happened to a client into one login record entry: servers::login_entry builds it, a
 * key's fingerprint or the offered algorithms are added where there are any, and record_login or
 * record_refusal takes it.
 */
#include "login_notes.hpp"

#include "key_file.hpp"
#include "login_record_writer.hpp"

namespace qg::ssh {

namespace {

// A null key, or one whose fingerprint fails, leaves the key field as login_entry made it; the
// callers record the entry all the same.
void set_key(LoginEntry& entry, ssh_key key)
{
    char fingerprint[sizeof entry.key];
    if (key != nullptr && key_fingerprint(key, fingerprint, sizeof fingerprint) == 0)
        servers::set_field(entry.key, fingerprint);
}

}  // namespace

std::string offered_algorithms(std::string_view kex_error)
{
    if (kex_error.find("no match for method") == std::string_view::npos)
        return {};
    constexpr std::string_view kClient = "client [";
    std::size_t start = kex_error.find(kClient);
    if (start == std::string_view::npos)
        return {};
    start += kClient.size();
    std::size_t end = kex_error.find(']', start);
    if (end == std::string_view::npos)
        return {};
    std::string_view list = kex_error.substr(start, end - start);
    std::string out;
    // From "client [a,ext-info-c,b]" the list is "a,ext-info-c,b": a is kept, the marker skipped,
    // and the result is "a,b".
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        // The last name has no comma after it, so the whole rest is removed, which ends the loop.
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (name.empty() || name.starts_with("ext-info-") || name.starts_with("kex-strict-"))
            continue;
        if (!out.empty())
            out += ',';
        out += name;
    }
    return out;
}

void keep_refusal(std::string_view address, std::string_view user, LoginMethod method, RefusalReason reason,
                  ssh_key key)
{
    LoginEntry entry = servers::login_entry(address, user, method, reason);
    set_key(entry, key);
    servers::record_refusal(entry);
}

void keep_kex_failure(std::string_view address, std::string_view kex_error)
{
    std::string offered = offered_algorithms(kex_error);
    // Also empty when the client's list held nothing but markers; nothing is recorded then.
    if (offered.empty())
        return;
    // The user is empty because SSH exchanges keys before the client names one.
    LoginEntry entry =
        servers::login_entry(address, "", LoginMethod::key_exchange, RefusalReason::no_common_algorithm);
    servers::set_field(entry.offered, offered);
    servers::record_refusal(entry);
}

void keep_login(std::string_view address, std::string_view user, LoginMethod method, ssh_key key)
{
    LoginEntry entry = servers::login_entry(address, user, method);
    set_key(entry, key);
    servers::record_login(entry);
}

void keep_penalised(std::string_view address, unsigned seconds)
{
    LoginEntry entry =
        servers::login_entry(address, "", LoginMethod::connection, RefusalReason::too_many_failures);
    entry.seconds = seconds;
    servers::record_refusal(entry);
}

}  // namespace qg::ssh
