#pragma once

// What the SSH server tells the session's login record
// (login_record_writer.hpp): each refusal, with the offered key's
// fingerprint or the client's algorithms, and the owner's login.

#include "diagnostics/login_record.hpp"

#include <libssh/libssh.h>
#include <string>
#include <string_view>

namespace qg::ssh {

// The algorithms the client offered for the method that found no match,
// from libssh's key exchange error ("... no match for method M: server
// [A,B], client [C,D]"), without the markers that name no algorithm
// (ext-info-c, kex-strict-...); empty when the error is another.
std::string offered_algorithms(std::string_view kex_error);

// Records a refusal of the client at address; key, when not null, is the
// key it offered.
void keep_refusal(std::string_view address, std::string_view user, LoginMethod method, RefusalReason reason,
                  ssh_key key = nullptr);
// Records a failed key exchange when the reason is that nothing matched.
void keep_kex_failure(std::string_view address, std::string_view kex_error);
void keep_login(std::string_view address, std::string_view user, LoginMethod method, ssh_key key = nullptr);
// Refused at the door for the penalty left (seconds, rounded up).
void keep_penalised(std::string_view address, unsigned seconds);

}  // namespace qg::ssh
