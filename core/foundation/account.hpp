#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <vector>

namespace qg {

// One entry of the account database, with the storage its texts live in.
class Account {
public:
    // False when there is no such account (or the lookup failed).
    bool find(uid_t uid);
    bool find(const char* name);

    const passwd& entry() const { return entry_; }

private:
    passwd entry_{};
    std::vector<char> buffer_;
};

}  // namespace qg
