#pragma once

// The logins a server refused in the running session, and the owner's last
// successful one, kept in the session folder ("ssh-logins", "ftp-logins")
// so that the owner can see why a client was turned away: the doctor
// report, the diagnostics file and the card read them; the servers write
// them (servers/common/login_record_writer.hpp).
//
// The file is one LoginRecord, written whole in place under a write lock
// on the file. Nothing secret is kept: no password, no key beyond the
// fingerprint of the one offered.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qg {

enum class RefusalReason : std::uint8_t {
    none = 0,  // an empty slot, or the last login
    key_not_authorized,
    wrong_password,
    password_login_off,
    no_common_algorithm,  // `offered` holds the client's list
    too_many_failures,    // `seconds` holds the penalty left
    unknown_user,
    anonymous_login_off,
};

enum class LoginMethod : std::uint8_t {
    none = 0,
    publickey,
    password,
    anonymous,
    key_exchange,
    connection,  // refused before the client could say anything
};

struct LoginEntry {
    std::int64_t time;        // wall clock, seconds since 1970; 0 marks an empty slot
    std::uint32_t attempts;   // refusals of this address in the session
    std::uint32_t seconds;    // the penalty left, for too_many_failures
    RefusalReason reason;
    LoginMethod method;
    std::uint8_t reserved[6];
    char address[48];         // the client's address, as text
    char account[64];         // the name the client gave, made printable and cut to fit
    char key[64];             // "SHA256:..." of the key offered, or ""
    char offered[128];        // the algorithms the client offered, for no_common_algorithm
};

static_assert(sizeof(LoginEntry) == 328);
static_assert(offsetof(LoginEntry, attempts) == 8 && offsetof(LoginEntry, reason) == 16 &&
              offsetof(LoginEntry, address) == 24 && offsetof(LoginEntry, account) == 72 &&
              offsetof(LoginEntry, key) == 136 && offsetof(LoginEntry, offered) == 200);

// Enough for the owner's own refusal to stand beside a handful of others'.
inline constexpr std::size_t kRefusalSlots = 16;
inline constexpr char kLoginRecordMagic[8] = {'Q', 'G', 'L', 'O', 'G', 'I', 'N', '1'};

struct LoginRecord {
    char magic[8];
    std::uint32_t version;
    std::uint32_t reserved;
    LoginEntry last_login;                 // the owner's last successful login
    LoginEntry refusals[kRefusalSlots];    // one per address, in no order
};

static_assert(sizeof(LoginRecord) == 16 + 17 * sizeof(LoginEntry));
static_assert(offsetof(LoginRecord, last_login) == 16 && offsetof(LoginRecord, refusals) == 344);

// "ssh-logins" or "ftp-logins" in the session folder.
inline constexpr char kLoginRecordSuffix[] = "-logins";
// The servers' environment names the file the service's server writes.
inline constexpr char kLoginRecordVariable[] = "QUILLGATE_LOGIN_RECORD";

// An empty record with its magic and version.
void clear_login_record(LoginRecord& record);
bool valid_login_record(const LoginRecord& record);

// Counts the refusal against its address: the address's entry is updated
// in place (one more attempt, the newest details); a new address takes a
// free slot, and when none is free, the slot of the address with the most
// attempts (of those, the one refused least lately).
void note_refusal(LoginRecord& record, const LoginEntry& refusal);
void note_login(LoginRecord& record, const LoginEntry& login);

// The refusal refused last; null when none is kept.
const LoginEntry* newest_refusal(const LoginRecord& record);
// The kept refusals, newest first; returns how many.
std::size_t refusals_newest_first(const LoginRecord& record, std::span<const LoginEntry*, kRefusalSlots> out);

// The reason in the owner's words: "key not authorized", ..., "no common
// algorithm (client offers only ssh-rsa)", "too many failed attempts; try
// again in 12 s". Cut to fit.
void format_refusal_reason(const LoginEntry& entry, char* text, std::size_t size);
// "publickey", "password", "anonymous", "key exchange", "connection".
const char* login_method_name(LoginMethod method);

// Reads the record file at path (not followed through a link) under a read
// lock: 1 with the record; 0 when there is none or it is no record. Reports
// nothing: a server that never refused anybody has written none.
int read_login_record(const char* path, LoginRecord& record);

// The record of service ("ssh", "ftp") in the session folder session_dir,
// the same way.
int read_service_logins(const char* session_dir, const char* service, LoginRecord& record);

}  // namespace qg
