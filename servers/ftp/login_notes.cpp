// Every login the server checks leaves its verdict in the session's login
// record (login_record_writer.hpp), where the owner sees why a client was
// refused.
#include "server.hpp"

#include "login_record_writer.hpp"

namespace qg::ftp {

bool check_and_keep_login(const Server& server, LoginKind kind, const std::string& name, std::string_view password,
                          const char* peer, Login& out)
{
    RefusalReason why = RefusalReason::none;
    bool ok = check_login(server, kind, name, password, out, why);
    bool anonymous = kind == LoginKind::anonymous || why == RefusalReason::anonymous_login_off;
    LoginEntry entry =
        servers::login_entry(peer, name, anonymous ? LoginMethod::anonymous : LoginMethod::password, why);
    if (ok)
        servers::record_login(entry);
    else
        servers::record_refusal(entry);
    return ok;
}

}  // namespace qg::ftp
