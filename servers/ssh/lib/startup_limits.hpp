#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qg::ssh {

// Who may start logging in: the listener's admission of connections that
// have not logged in yet, so that whoever holds connections from however
// many addresses, an address that holds none gets in at once.
//
// A connection logging in has a process of its own (about 0.5 MiB of the
// reader's memory) and a place among kFull such places; one address has
// at most kPerSource of them. Any other connection waits, accepted but not
// served yet, at a cost of a descriptor and a socket's kernel buffers, in
// a queue of kWaiting, at most kPerSourceWaiting of them from one address.
// The listener never stops accepting, so that nobody's connection is stuck
// behind others in the kernel's listen backlog.
//
// When every place is taken, a waiting connection takes the place of a
// connection still logging in whose address holds more places than its
// own: of the address holding the most, the one with the most use of
// places lately, its oldest connection. A connection keeps its place for
// its first kProtectMs whatever happens, long enough for any real client
// to log in, so that clients churning through fresh connections cannot
// push out a login in progress. Of the waiting connections, the one whose
// address holds the fewest places goes first, then the one whose address
// has used places least lately (place-time, halved every kUseHalfLifeMs),
// then the oldest: an owner who only logs in now and then goes ahead of
// addresses that keep places busy. A full queue makes room the same way,
// closing the oldest waiting connection of the address waiting with the
// most.
//
// The numbers, for a reader with a few hundred MiB and one or two slow
// cores:
// - kFull 16: at most 16 processes logging in, about 8 MiB, a few percent
//   of the reader's memory; OpenSSH's 10:30:100 is sized for servers with
//   a thousand times more;
// - kPerSource 4: what an SFTP program opens at once (a connection to
//   browse, two or three to copy) logs in without waiting;
// - kPerSourceWaiting 32 and kWaiting 64: bursts of dozens wait rather
//   than being refused;
// - kProtectMs 1000: a key login takes a few round trips and a few
//   milliseconds of the reader's processor, well under a second even on a
//   sleepy Wi-Fi link, and an owner who arrives when every place has just
//   been taken waits at most this long for one.
class StartupLimits {
public:
    using Millis = std::int64_t;  // a monotonic clock's milliseconds

    static constexpr std::size_t kFull = 16;
    static constexpr std::size_t kPerSource = 4;
    static constexpr std::size_t kWaiting = 64;
    static constexpr std::size_t kPerSourceWaiting = 32;
    static constexpr Millis kProtectMs = 1000;
    static constexpr Millis kUseHalfLifeMs = 60'000;
    // Addresses whose use of places is remembered; beyond them the least
    // used is forgotten.
    static constexpr std::size_t kRemembered = 256;
    static_assert(kPerSource < kFull && kPerSourceWaiting <= kWaiting);

    enum class Admission { serve, wait, drop };
    struct Admitted {
        Admission admission = Admission::drop;
        std::optional<int> closes;  // a waiting connection to close to make room
    };
    // A waiting connection to serve, and the connection logging in whose
    // place it takes (none when a place is free).
    struct Turn {
        int serves = -1;
        std::optional<int> ends;
    };

    // What to do with a new connection from source; the ids are the
    // caller's names for connections (a process id, a descriptor).
    Admitted admit(const std::string& source) const;
    // The next waiting connection to serve now, if any.
    std::optional<Turn> next_turn(Millis now) const;
    // While connections wait, the next time after now when a connection
    // logging in stops being protected, and so next_turn may answer
    // differently; none when nothing waits or nothing will change.
    std::optional<Millis> next_change(Millis now) const;

    // The bookkeeping of the answers: connection id of source started
    // logging in, logged in or ended, waits, stops waiting.
    void started(int id, const std::string& source, Millis now);
    void logged_in_or_ended(int id, Millis now);
    void waits(int id, const std::string& source);
    void stops_waiting(int id);
    // Whether connection id is among those logging in.
    bool starting(int id) const;

private:
    struct Entry {
        int id;
        std::string source;
        Millis since;
    };
    struct Use {
        double ms = 0;
        Millis at = 0;
    };

    std::size_t starting_from(const std::string& source) const;
    std::size_t waiting_from(const std::string& source) const;
    double remembered_use(const std::string& source, Millis now) const;
    double use_of(const std::string& source, Millis now) const;

    std::vector<Entry> starting_;
    std::vector<Entry> waiting_;  // oldest first
    std::map<std::string, Use> use_;
};

}  // namespace qg::ssh
