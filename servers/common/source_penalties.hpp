#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qg::servers {

// What password guessing costs the guessing address, in the manner of
// OpenSSH's PerSourcePenalties: each failed password adds kPerFailureMs to
// the address's penalty, which runs down in real time; once it stands
// above kThresholdMs, new connections from the address are refused until
// it has run out. It never grows beyond kMaxMs.
//
// - kPerFailureMs 5 s and kThresholdMs 15 s: the owner who mistypes a
//   password three times is not shut out; a fourth failure in a row shuts
//   the address out for about 20 s, so one address guesses a few passwords
//   a minute instead of twenty a second;
// - kMaxMs 10 min: the connections an address had open before it was
//   shut out keep adding to its penalty, up to this;
// - kRemembered 256 addresses: past them, when none has run out, a new
//   address's failures are not recorded, so that a flood of addresses
//   never shuts out one that did nothing (OpenSSH's "permissive").
class SourcePenalties {
public:
    using Millis = std::int64_t;  // a monotonic clock's milliseconds

    static constexpr Millis kPerFailureMs = 5'000;
    static constexpr Millis kThresholdMs = 15'000;
    static constexpr Millis kMaxMs = 600'000;
    static constexpr std::size_t kRemembered = 256;

    // Adds one failed password of source; true when it is this failure
    // that shuts the address out.
    bool failed(const std::string& source, Millis now);
    // How much longer new connections from source are refused; 0 when
    // they are not.
    Millis shut_out(const std::string& source, Millis now) const;

private:
    struct Penalty {
        Millis until = 0;
        bool shut_out = false;
    };
    std::map<std::string, Penalty> penalties_;
};

}  // namespace qg::servers
