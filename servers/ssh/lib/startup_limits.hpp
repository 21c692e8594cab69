#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace qg::ssh {

// Who may start logging in: the listener's admission of connections that
// have not logged in yet, counted per source address and over all.
//
// A connection that has not logged in costs the reader a process (a few
// hundred KiB of its own memory) and processor time for the key exchange
// and the deliberately slow password check, and it holds its place for up
// to the login grace. The limits keep a few idle or hostile clients from
// locking everybody out:
//
// - one address logs in on at most kPerSource connections at once. Its
//   further connections wait, accepted but not served yet, in a queue of
//   their own of kPerSourceWaiting, and are served in turn as its earlier
//   ones log in or end; past that queue they are closed. So a burst from
//   one client (an SFTP program opening several connections) is served,
//   and one address, however many connections it opens, never takes the
//   place of another;
// - over all addresses, from kBegin connections logging in on, a new
//   connection is closed at random, with a chance rising from kRate percent
//   to every one at kFull; at kFull the listener stops accepting and new
//   connections wait in the kernel's listen backlog (OpenSSH's MaxStartups
//   kBegin:kRate:kFull, scaled down to the reader).
//
// The numbers, for a reader with a few hundred MiB and one or two slow
// cores:
// - kPerSource 4: what an SFTP program opens at once (a connection to
//   browse, two or three to copy) logs in without waiting, and the reader
//   cannot run more key exchanges side by side than its cores anyway;
// - kBegin 8 and kFull 16: at most 16 processes logging in, each with
//   about 0.5 MiB of its own memory, keep the worst case near 8 MiB,
//   a few percent of the reader's memory; OpenSSH's 10:30:100 is sized
//   for servers with a thousand times more;
// - kPerSourceWaiting 32 and kWaiting 64: a waiting connection costs only a
//   descriptor and a socket's kernel buffers, so bursts of dozens wait
//   rather than being refused.
// kPerSource is below kBegin, so one address alone never makes another
// address's connection a candidate for the random drop.
class StartupLimits {
public:
    static constexpr std::size_t kPerSource = 4;
    static constexpr std::size_t kPerSourceWaiting = 32;
    static constexpr std::size_t kWaiting = 64;
    static constexpr std::size_t kBegin = 8;
    static constexpr unsigned kRate = 30;
    static constexpr std::size_t kFull = 16;
    static_assert(kPerSource < kBegin && kBegin < kFull && kRate <= 100);

    enum class Admission { serve, wait, drop };

    // What to do with a new connection from source; chance is a random
    // number from 0 to 99 that decides the random drop.
    Admission admit(const std::string& source, unsigned chance) const;
    // Whether a waiting connection from source may be served now.
    bool may_serve(const std::string& source) const;
    // Whether the listener should accept at all.
    bool accepting() const { return starting_total_ < kFull; }

    // The bookkeeping of admit's and may_serve's answers.
    void started(const std::string& source) { add(starting_, starting_total_, source); }
    void logged_in_or_ended(const std::string& source) { remove(starting_, starting_total_, source); }
    void waits(const std::string& source) { add(waiting_, waiting_total_, source); }
    void stops_waiting(const std::string& source) { remove(waiting_, waiting_total_, source); }

private:
    static std::size_t count(const std::map<std::string, std::size_t>& counts, const std::string& source);
    static void add(std::map<std::string, std::size_t>& counts, std::size_t& total, const std::string& source);
    static void remove(std::map<std::string, std::size_t>& counts, std::size_t& total, const std::string& source);

    std::map<std::string, std::size_t> starting_;
    std::map<std::string, std::size_t> waiting_;
    std::size_t starting_total_ = 0;
    std::size_t waiting_total_ = 0;
};

}  // namespace qg::ssh
