#pragma once

// Turning a client away at the door, before any key exchange, with a
// reason its SSH client prints: the server's banner and an unencrypted
// SSH_MSG_DISCONNECT packet (RFC 4253, 6.; 11.1), which every client must
// read before keys are exchanged. The listener sends it without libssh.

#include <string>
#include <string_view>

namespace qg::ssh {

// "too many failed logins from your address; try again in 12 s"
std::string penalty_text(unsigned seconds);

// The banner line and the disconnect packet with reason code 1 ("host not
// allowed to connect") and the description, padded to the 8-byte blocks of
// the unencrypted transport.
std::string door_refusal(std::string_view description);

}  // namespace qg::ssh
