/*
 * Decides which connections log in at once, which wait and which give way, from a starting list, a
 * waiting list and a fading record of the place-time an address has used. The const methods only
 * advise; started, waits, stops_waiting and logged_in_or_ended change the state. Giving a
 * connection its turn therefore takes separate calls to remove it from one list and add it to the
 * other.
 */
#include "startup_limits.hpp"

#include <algorithm>
#include <cmath>

namespace qg::ssh {

StartupLimits::Admitted StartupLimits::admit(const std::string& source) const
{
    // An address with connections waiting queues behind them.
    std::size_t waiting = waiting_from(source);
    if (starting_.size() < kFull && starting_from(source) < kPerSource && waiting == 0)
        return {Admission::serve, {}};
    if (waiting >= kPerSourceWaiting)
        return {Admission::drop, {}};
    if (waiting_.size() < kWaiting)
        return {Admission::wait, {}};
    // The queue is full: the address waiting with the most gives up its
    // oldest, if it waits with more than this one.
    const Entry* most = nullptr;
    std::size_t most_count = 0;
    for (const Entry& entry : waiting_) {
        std::size_t count = waiting_from(entry.source);
        // Strictly greater keeps the first entry met for an address, which is its oldest because
        // waits appends at the end.
        if (count > most_count) {
            most = &entry;
            most_count = count;
        }
    }
    // A tie displaces nobody: if the busiest address has 3 waiting, a newcomer whose address has 2
    // gets in and one whose address has 3 is dropped.
    if (most == nullptr || most_count <= waiting)
        return {Admission::drop, {}};
    return {Admission::wait, most->id};
}

std::optional<StartupLimits::Turn> StartupLimits::next_turn(Millis now) const
{
    const Entry* next = nullptr;
    std::size_t next_places = 0;
    double next_use = 0;
    for (const Entry& entry : waiting_) {
        std::size_t places = starting_from(entry.source);
        if (places >= kPerSource)
            continue;
        double use = use_of(entry.source, now);
        // Fewest places win, then least use; a full tie stays with the entry that has waited
        // longest.
        if (next == nullptr || places < next_places || (places == next_places && use < next_use)) {
            next = &entry;
            next_places = places;
            next_use = use;
        }
    }
    if (next == nullptr)
        return {};
    if (starting_.size() < kFull)
        return Turn{next->id, {}};
    const Entry* ends = nullptr;
    std::size_t ends_places = 0;
    double ends_use = 0;
    for (const Entry& entry : starting_) {
        std::size_t places = starting_from(entry.source);
        // Only an address holding more places than the next one can lose a connection, and only
        // one past its protected time. Against a next address with 1 place, a holder of 1 is
        // spared and a holder of 2 is not.
        if (places <= next_places || now - entry.since < kProtectMs)
            continue;
        double use = use_of(entry.source, now);
        if (ends == nullptr || places > ends_places || (places == ends_places && use > ends_use)) {
            ends = &entry;
            ends_places = places;
            ends_use = use;
        }
    }
    if (ends == nullptr)
        return {};
    return Turn{next->id, ends->id};
}

std::optional<StartupLimits::Millis> StartupLimits::next_change(Millis now) const
{
    if (waiting_.empty())
        return {};
    std::optional<Millis> first;
    for (const Entry& entry : starting_) {
        Millis free_at = entry.since + kProtectMs;
        // Connections already past their protection are skipped, as a moment that is not in the
        // future would have a timer fire at once, over and over.
        if (free_at > now && (!first || free_at < *first))
            first = free_at;
    }
    return first;
}

void StartupLimits::started(int id, const std::string& source, Millis now)
{
    starting_.push_back({id, source, now});
}

void StartupLimits::logged_in_or_ended(int id, Millis now)
{
    auto found = std::find_if(starting_.begin(), starting_.end(), [&](const Entry& e) { return e.id == id; });
    // An id no longer starting is ignored, so reporting a login and later the end of the same
    // connection charges its address once.
    if (found == starting_.end())
        return;
    // The place-time it used counts against its address for a while.
    auto use = use_.find(found->source);
    // Only an address without a record needs room, and the record with the least use left makes
    // way.
    if (use == use_.end() && use_.size() >= kRemembered) {
        auto least = std::min_element(use_.begin(), use_.end(), [&](const auto& a, const auto& b) {
            return remembered_use(a.first, now) < remembered_use(b.first, now);
        });
        use_.erase(least);
    }
    // The old sum is decayed to now before the entry is restamped. With 8000 ms recorded one
    // half-life ago and a place held for 3000 ms, 4000 + 3000 = 7000 is stored.
    double before = remembered_use(found->source, now);
    Use& entry = use_[found->source];
    entry.ms = before + static_cast<double>(now - found->since);
    entry.at = now;
    // Erased last, because the source and start time are read through found above.
    starting_.erase(found);
}

void StartupLimits::waits(int id, const std::string& source)
{
    // The start time stays 0 since nothing reads it for a waiting entry.
    waiting_.push_back({id, source, 0});
}

void StartupLimits::stops_waiting(int id)
{
    std::erase_if(waiting_, [&](const Entry& e) { return e.id == id; });
}

bool StartupLimits::starting(int id) const
{
    return std::any_of(starting_.begin(), starting_.end(), [&](const Entry& e) { return e.id == id; });
}

std::size_t StartupLimits::starting_from(const std::string& source) const
{
    return static_cast<std::size_t>(
        std::count_if(starting_.begin(), starting_.end(), [&](const Entry& e) { return e.source == source; }));
}

std::size_t StartupLimits::waiting_from(const std::string& source) const
{
    return static_cast<std::size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) { return e.source == source; }));
}

// The address's place-time of ended connections, halved every half-life.
double StartupLimits::remembered_use(const std::string& source, Millis now) const
{
    auto found = use_.find(source);
    if (found == use_.end())
        return 0;
    // A record of 8000 ms counts as 4000 after one half-life and 2000 after two.
    return found->second.ms * std::exp2(-static_cast<double>(now - found->second.at) / kUseHalfLifeMs);
}

// That and the place-time of its connections logging in now.
double StartupLimits::use_of(const std::string& source, Millis now) const
{
    double use = remembered_use(source, now);
    for (const Entry& entry : starting_)
        if (entry.source == source)
            use += static_cast<double>(now - entry.since);
    return use;
}

}  // namespace qg::ssh
