#pragma once

#include <string_view>

namespace qg::web {

// The service's verdicts kept in the session's login record (web-logins),
// where the owner sees why a browser was turned away. The PIN takes the
// place of a password; no PIN, token or cookie is kept.
void keep_wrong_pin(std::string_view address);
void keep_penalised(std::string_view address, unsigned seconds);
// how: "PIN" or "code", the QR code's token.
void keep_login(std::string_view address, std::string_view how);

}  // namespace qg::web
