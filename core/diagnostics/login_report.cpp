/*
 * Prints the login records of a session folder as lines of text. write_login_report goes through
 * kServices and passes each row's word and title to write_service, which reads that service's
 * record into a local LoginRecord and prints the last login before the refusals. The smaller
 * helpers add optional parts to a line that write_service begins and ends.
 */
#include "diagnostics/login_report.hpp"

#include "diagnostics/login_record.hpp"
#include "services/service_table.hpp"

#include <ctime>

namespace qg {

namespace {

constexpr std::size_t kReasonSize = 256;

void format_time(std::int64_t when, char (&text)[32])
{
    std::time_t seconds = static_cast<std::time_t>(when);
    struct tm local;
    // When the time cannot be converted or formatted, the plain number of seconds stands in, so
    // text is set on either path.
    if (::localtime_r(&seconds, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(when));
}

// A refusal before login named nobody.
void write_account(const LoginEntry& entry, std::FILE* out)
{
    if (entry.account[0] != '\0')
        std::fprintf(out, ", user \"%s\"", entry.account);
}

void write_key(const LoginEntry& entry, std::FILE* out)
{
    if (entry.key[0] != '\0')
        std::fprintf(out, "; key %s", entry.key);
}

void write_service(const char* session, const char* service, const char* label, std::FILE* out)
{
    LoginRecord record;
    // A service without a readable record adds no line at all, unlike one whose record holds no
    // refusals.
    if (read_service_logins(session, service, record) != 1)
        return;
    char when[32];
    if (record.last_login.time != 0) {
        const LoginEntry& login = record.last_login;
        format_time(login.time, when);
        std::fprintf(out, "%s last login: %s from %s", label, when, login.address);
        write_account(login, out);
        std::fprintf(out, ", %s", login_method_name(login.method));
        write_key(login, out);
        std::fputc('\n', out);
    }
    // These point into record and only the first count of them are set, so neither may be used
    // beyond this call.
    const LoginEntry* refusals[kRefusalSlots];
    std::size_t count = refusals_newest_first(record, refusals);
    if (count == 0)
        std::fprintf(out, "%s refusals: none\n", label);
    for (std::size_t i = 0; i < count; ++i) {
        const LoginEntry& entry = *refusals[i];
        char reason[kReasonSize];
        format_refusal_reason(entry, reason, sizeof reason);
        format_time(entry.time, when);
        std::fprintf(out, "%s refused: %s from %s", label, when, entry.address);
        write_account(entry, out);
        std::fprintf(out, ", %s: %s", login_method_name(entry.method), reason);
        // A single attempt goes unsaid; an entry with 3 gets " (3 attempts)" after its reason.
        if (entry.attempts > 1)
            std::fprintf(out, " (%u attempts)", static_cast<unsigned>(entry.attempts));
        write_key(entry, out);
        std::fputc('\n', out);
    }
}

}  // namespace

void write_login_report(const Settings& settings, std::FILE* out)
{
    // With an empty folder the joined path would start at the root, as in "/ssh-logins".
    if (settings.runtime_dir[0] == '\0')
        return;
    for (const ServiceRow& row : kServices)
        write_service(settings.runtime_dir, row.word, row.title, out);
}

}  // namespace qg
