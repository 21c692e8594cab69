#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qg::ssh {

// Who may start logging in: the listener's admission of connections that
// have not logged in yet, so that however a crowd of other addresses holds
// connections, the owner gets in.
//
// A connection logging in is served by the listener beside the others, at
// the cost of its libssh session (some 50 KiB of the reader's memory), in
// a place among kFull such places; one address has at most kPerSource of
// them. It gets a process of its own once its client has logged in. Any
// other connection waits, accepted but not served yet, at a cost of a
// descriptor and a socket's kernel buffers, in a queue of kWaiting, at
// most kPerSourceWaiting of them from one address.
// The listener never stops accepting, so that nobody's connection is stuck
// behind others in the kernel's listen backlog.
//
// Places go to progress, not to arrival. A connection tells how far its
// login has come (keys exchanged, a login asked for, a password waiting for
// its check, the check running); it keeps its place while it moves, for
// kProtectMs after each step, and while its password is being checked.
// One that has asked to log in and waits for its client, where a person
// may be typing a password, keeps it for kTypingMs, for one connection of
// an address and kTypingPlaces over all. Any other connection that has
// stood still for kProtectMs may lose its place to a waiting connection of
// an address that holds fewer places: of the address holding the most, the
// one with the most use of places lately, its oldest connection.
//
// Addresses that have logged in before (kTrusted of them, the most recent)
// go first, may take the place of any other address's connection that is
// not having its password checked, and never lose their own. The others
// are ranked by the places they hold and then by their use of places
// (place-time, halved every kUseHalfLifeMs, with kArrivalMs more for each
// connection it opens; a login's own time and opening are not counted): an owner who
// only logs in now and then goes ahead of addresses that keep places busy
// or keep knocking. Of equals, the oldest waiting goes first. A full queue
// refuses a newcomer unless it ranks above the lowest-ranked waiting
// connection, which it then replaces: nobody's waiting connection is
// closed for a newcomer whose address holds as many.
//
// The numbers, for a reader with a few hundred MiB and one or two slow
// cores:
// - kFull 16: at most 16 connections logging in, under 1 MiB, and at most
//   one password check running, in a process of its own (see the
//   listener); OpenSSH's 10:30:100 is sized for servers with a thousand
//   times more;
// - kPerSource 4: what an SFTP program opens at once (a connection to
//   browse, two or three to copy) logs in without waiting;
// - kPerSourceWaiting 32 and kWaiting 64: bursts of dozens wait rather
//   than being refused;
// - kProtectMs 1000: each step of a key login is one round trip and a few
//   milliseconds of the reader's processor, well under a second even on a
//   sleepy Wi-Fi link;
// - kTypingMs 60 s and kTypingPlaces 4: time to type a password, for a
//   few people at once, leaving most places to those that move;
// - kRemembered 4096: the use of places of thousands of addresses, some
//   200 KiB, so that a crowd larger than the memory cannot pass for
//   newcomers by being forgotten.
class StartupLimits {
public:
    using Millis = std::int64_t;  // a monotonic clock's milliseconds

    static constexpr std::size_t kFull = 16;
    static constexpr std::size_t kPerSource = 4;
    static constexpr std::size_t kWaiting = 64;
    static constexpr std::size_t kPerSourceWaiting = 32;
    static constexpr Millis kProtectMs = 1000;
    static constexpr Millis kTypingMs = 60'000;
    static constexpr std::size_t kTypingPlaces = 4;
    static constexpr Millis kUseHalfLifeMs = 60'000;
    static constexpr Millis kArrivalMs = 100;
    static constexpr std::size_t kRemembered = 4096;
    static constexpr std::size_t kTrusted = 32;
    static_assert(kPerSource < kFull && kPerSourceWaiting <= kWaiting && kTypingPlaces < kFull);

    // How far a connection's login has come, as it tells.
    enum class Stage {
        connected,       // banner and key exchange under way
        keys,            // keys exchanged
        asking,          // asked to log in; waits for its client's next request
        password_queued, // a password waits for its turn to be checked
        checking,        // its password is being checked
    };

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
    // caller's names for connections (a place, a descriptor).
    Admitted admit(const std::string& source, Millis now) const;
    // The next waiting connection to serve now, if any.
    std::optional<Turn> next_turn(Millis now) const;
    // While connections wait, the next time after now when a connection
    // logging in stops being protected, and so next_turn may answer
    // differently; none when nothing waits or nothing will change.
    std::optional<Millis> next_change(Millis now) const;

    // Every connection accepted from source, before admit: knocking costs.
    void arrives(const std::string& source, Millis now);
    // The bookkeeping of the answers: connection id of source started
    // logging in, came a stage further, logged in, ended before, waits,
    // stops waiting.
    void started(int id, const std::string& source, Millis now);
    void progressed(int id, Stage stage, Millis now);
    void logged_in(int id, Millis now);
    void ended(int id, Millis now);
    void waits(int id, const std::string& source, Millis now);
    void stops_waiting(int id);
    // Whether connection id is among those logging in.
    bool starting(int id) const;

private:
    struct Entry {
        int id;
        std::string source;
        Millis since;
        Millis moved;  // its last step
        Stage stage = Stage::connected;
    };
    struct Use {
        double ms = 0;
        Millis at = 0;
    };
    // An address's standing: lower goes first.
    struct Rank {
        bool stranger;  // has not logged in lately
        std::size_t held;
        double use;
        auto operator<=>(const Rank&) const = default;
    };

    std::size_t starting_from(const std::string& source) const;
    std::size_t waiting_from(const std::string& source) const;
    bool trusted(const std::string& source, Millis now) const;
    Rank rank_of(const std::string& source, std::size_t held, Millis now) const;
    double remembered_use(const std::string& source, Millis now) const;
    double use_of(const std::string& source, Millis now) const;
    // When its protection ends.
    Millis protected_until(const Entry& entry) const;
    void add_use(const std::string& source, double ms, Millis now);

    std::vector<Entry> starting_;
    std::vector<Entry> waiting_;  // oldest first
    std::map<std::string, Use> use_;
    std::map<std::string, Millis> trusted_;  // address -> its last login
};

}  // namespace qg::ssh
