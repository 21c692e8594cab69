#pragma once

#include "diagnostics/login_record.hpp"

#include <string_view>

namespace qg::servers {

// Opens the login record that the environment names (kLoginRecordVariable,
// set by the launcher for the session's servers), making it when missing.
// Nothing to do when the variable is unset, as for a server started by
// hand. The call must come before the server forks, drops its rights or
// confines itself: every process of the server then writes through the one
// descriptor. 0, or -1 after one report; the server runs on without it.
int open_login_record();

// For a process that serves a client after login, or that a client's input
// drives while confined: it has nothing to record.
void close_login_record();

// An entry of now for the client at address, with the name it gave (made
// printable and cut to fit).
LoginEntry login_entry(std::string_view address, std::string_view account, LoginMethod method,
                       RefusalReason reason = RefusalReason::none);
// Counts the refusal or keeps the login in the record (note_refusal,
// note_login), read and written back whole under a write lock, so that the
// server's processes never lose each other's entries. A record that cannot
// be written is left as it is: a login goes on whatever the record.
void record_refusal(const LoginEntry& refusal);
void record_login(const LoginEntry& login);

// Copies text into a field of an entry, every byte that is not printable
// ASCII (and '"') made '?', cut to fit, the rest of the field zeroed.
void printable_copy(char* field, std::size_t size, std::string_view text);

template <std::size_t N>
void set_field(char (&field)[N], std::string_view text)
{
    printable_copy(field, N, text);
}

}  // namespace qg::servers
