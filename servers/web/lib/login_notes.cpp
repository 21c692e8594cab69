#include "login_notes.hpp"

#include "login_record_writer.hpp"

namespace qg::web {

void keep_wrong_pin(std::string_view address)
{
    servers::record_refusal(
        servers::login_entry(address, "PIN", LoginMethod::password, RefusalReason::wrong_password));
}

void keep_penalised(std::string_view address, unsigned seconds)
{
    LoginEntry entry = servers::login_entry(address, "PIN", LoginMethod::password, RefusalReason::too_many_failures);
    entry.seconds = seconds;
    servers::record_refusal(entry);
}

void keep_login(std::string_view address, std::string_view how)
{
    servers::record_login(servers::login_entry(address, how, LoginMethod::password));
}

}  // namespace qg::web
