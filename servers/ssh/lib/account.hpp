#pragma once

#include <string>
#include <sys/types.h>

namespace qg::ssh {

// The account the server runs as: the only one that may log in.
struct Account {
    std::string name;
    std::string home;
    std::string shell;  // "/bin/sh" when the account names none
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks up the real user id; complains when it has no passwd entry.
int current_account(Account& account);

}  // namespace qg::ssh
