#include "diagnostics/login_record.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr std::uint32_t kLoginRecordVersion = 1;

// Indexed by RefusalReason; the two with a detail are formats.
constexpr std::array<const char*, 8> kReasonTexts = {
    "",
    "key not authorized",
    "wrong password",
    "password login is off",
    "no common algorithm (client offers only %s)",
    "too many failed attempts; try again in %u s",
    "unknown user",
    "anonymous login is off",
};

// Indexed by LoginMethod.
constexpr std::array<const char*, 6> kMethodNames = {
    "none", "publickey", "password", "anonymous", "key exchange", "connection",
};

bool used(const LoginEntry& entry) { return entry.time != 0; }

}  // namespace

void clear_login_record(LoginRecord& record)
{
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.magic, kLoginRecordMagic, sizeof record.magic);
    record.version = kLoginRecordVersion;
}

bool valid_login_record(const LoginRecord& record)
{
    return std::memcmp(record.magic, kLoginRecordMagic, sizeof record.magic) == 0 &&
           record.version == kLoginRecordVersion;
}

// Eviction keeps what the owner needs to see through a flood: an address
// that keeps trying is counted in its one entry instead of taking more
// slots, and when every slot is taken the address with the most attempts
// gives its slot up. The owner, who is refused once or twice and then
// mends the fault, so keeps an entry while guessers churn through the one
// slot among them with the highest count. Among equal counts the entry
// refused least lately goes, so that a flood of addresses that each try
// once wears away the oldest, and the card's newest refusal stays.
void note_refusal(LoginRecord& record, const LoginEntry& refusal)
{
    LoginEntry* slot = nullptr;
    for (LoginEntry& entry : record.refusals)
        if (used(entry) && std::strncmp(entry.address, refusal.address, sizeof entry.address) == 0)
            slot = &entry;
    std::uint32_t attempts = 1;
    if (slot != nullptr) {
        attempts = slot->attempts == UINT32_MAX ? UINT32_MAX : slot->attempts + 1;
    } else {
        for (LoginEntry& entry : record.refusals)
            if (!used(entry)) {
                slot = &entry;
                break;
            }
    }
    if (slot == nullptr) {
        slot = &record.refusals[0];
        for (LoginEntry& entry : record.refusals)
            if (entry.attempts > slot->attempts || (entry.attempts == slot->attempts && entry.time < slot->time))
                slot = &entry;
    }
    *slot = refusal;
    slot->attempts = attempts;
}

void note_login(LoginRecord& record, const LoginEntry& login)
{
    record.last_login = login;
    record.last_login.attempts = 0;
    record.last_login.reason = RefusalReason::none;
}

// The record keeps whole seconds; of refusals in one second, the one in
// the later slot counts as newer, as good a guess as any.
const LoginEntry* newest_refusal(const LoginRecord& record)
{
    const LoginEntry* newest = nullptr;
    for (const LoginEntry& entry : record.refusals)
        if (used(entry) && (newest == nullptr || entry.time >= newest->time))
            newest = &entry;
    return newest;
}

std::size_t refusals_newest_first(const LoginRecord& record, std::span<const LoginEntry*, kRefusalSlots> out)
{
    std::size_t count = 0;
    for (const LoginEntry& entry : record.refusals)
        if (used(entry))
            out[count++] = &entry;
    std::stable_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count),
                     [](const LoginEntry* a, const LoginEntry* b) { return a->time > b->time; });
    return count;
}

void format_refusal_reason(const LoginEntry& entry, char* text, std::size_t size)
{
    if (size == 0)
        return;
    auto index = static_cast<std::size_t>(entry.reason);
    const char* format = index < kReasonTexts.size() ? kReasonTexts[index] : "";
    // Only the terminated part of the field, whoever filled it.
    char offered[sizeof entry.offered + 1] = {};
    std::memcpy(offered, entry.offered, sizeof entry.offered);
    switch (entry.reason) {
    case RefusalReason::no_common_algorithm:
        std::snprintf(text, size, format, offered);
        break;
    case RefusalReason::too_many_failures:
        std::snprintf(text, size, format, static_cast<unsigned>(entry.seconds));
        break;
    default:
        std::snprintf(text, size, "%s", format);
        break;
    }
}

const char* login_method_name(LoginMethod method)
{
    auto index = static_cast<std::size_t>(method);
    return index < kMethodNames.size() ? kMethodNames[index] : kMethodNames[0];
}

namespace {

constexpr int kLockAttempts = 10;

}  // namespace

int read_login_record(const char* path, LoginRecord& record)
{
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    // A server writes the record whole under a write lock; the read lock
    // keeps a half-written one from being read. The servers' sandbox allows
    // record locks, not flock. A writer holds it for a moment; the reader,
    // which may be the application drawing its screen, never waits longer
    // than a few milliseconds for it, even for a server that was stopped
    // while holding it.
    struct flock region {};
    region.l_type = F_RDLCK;
    region.l_whence = SEEK_SET;
    for (int attempt = 0; ::fcntl(fd.get(), F_SETLK, &region) != 0; ++attempt) {
        if ((errno != EINTR && errno != EAGAIN && errno != EACCES) || attempt >= kLockAttempts)
            return 0;
        pause_ms(1);
    }
    ssize_t got = ::pread(fd.get(), &record, sizeof record, 0);
    if (got != static_cast<ssize_t>(sizeof record) || !valid_login_record(record))
        return 0;
    // Every text field ends within itself, whatever the file held.
    auto terminate = [](LoginEntry& entry) {
        entry.address[sizeof entry.address - 1] = '\0';
        entry.account[sizeof entry.account - 1] = '\0';
        entry.key[sizeof entry.key - 1] = '\0';
        entry.offered[sizeof entry.offered - 1] = '\0';
    };
    terminate(record.last_login);
    for (LoginEntry& entry : record.refusals)
        terminate(entry);
    return 1;
}

int read_service_logins(const char* session_dir, const char* service, LoginRecord& record)
{
    char name[32];
    char path[kPathSize];
    if (std::snprintf(name, sizeof name, "%s%s", service, kLoginRecordSuffix) >= static_cast<int>(sizeof name) ||
        !fits_path(path, session_dir, name))
        return 0;
    return read_login_record(path, record);
}

}  // namespace qg
