/*
 * Decides which connections still logging in hold a place, which wait and which are turned away.
 * The state is two lists of connections, starting_ and waiting_, and two maps by address, use_ and
 * trusted_. admit, next_turn and next_change only answer; the caller acts on the answer and
 * reports it back through the methods that change the state, or the next answer rests on stale
 * lists. Nothing here reads a clock: each time comes from the caller and must be on one scale.
 */
#include "startup_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

namespace qg::ssh {

namespace {

// An address that logged in stays trusted this long after its last login.
constexpr StartupLimits::Millis kTrustMs = 7LL * 24 * 3600 * 1000;
// Stands for protection that no passing of time ends; next_change must skip it, as there is no
// such moment to wake up for.
constexpr StartupLimits::Millis kForever = std::numeric_limits<StartupLimits::Millis>::max();

}  // namespace

// Tries a free place, then room in the queue, then pushing out a waiting connection. In the last
// case a stranger with 1 place and 2 waiting counts as holding 4, the newcomer included, and so
// displaces a stranger holding 5.
StartupLimits::Admitted StartupLimits::admit(const std::string& source, Millis now) const
{
    // An address with connections waiting queues behind them.
    std::size_t waiting = waiting_from(source);
    // Tested before any ranking, so it binds an address that has logged in before as well.
    if (waiting >= kPerSourceWaiting)
        return {Admission::drop, {}};
    if (starting_.size() < kFull && starting_from(source) < kPerSource && waiting == 0)
        return {Admission::serve, {}};
    if (waiting_.size() < kWaiting)
        return {Admission::wait, {}};
    // The queue is full: the lowest-ranked waiting connection gives way, if
    // it ranks below the newcomer, counted with what its address holds. A
    // flood meets this with every connection it opens, so each waiting
    // address is ranked once.
    Rank newcomer = rank_of(source, starting_from(source) + waiting + 1, now);
    struct Standing {
        std::size_t held = 0;
        std::size_t oldest = 0;  // its first waiting connection
    };
    // The keys are views into the entries of waiting_, which hold because nothing here changes
    // that list.
    std::unordered_map<std::string_view, Standing> addresses;
    addresses.reserve(waiting_.size());
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        // For an address already seen this changes nothing, so oldest keeps the index of its first
        // entry.
        auto [standing, added] = addresses.try_emplace(waiting_[i].source, Standing{0, i});
        ++standing->second.held;
    }
    // An address that has places but nothing waiting is left out, since it has no waiting
    // connection to give up.
    for (const Entry& entry : starting_)
        if (auto found = addresses.find(entry.source); found != addresses.end())
            ++found->second.held;
    const Entry* worst = nullptr;
    std::size_t worst_oldest = 0;
    Rank worst_rank{};
    // The map has no fixed order; the comparison by oldest makes the choice the same whichever
    // address comes first.
    for (const auto& [address, standing] : addresses) {
        Rank rank = rank_of(std::string(address), standing.held, now);
        // Of equals, the one that has waited longest.
        if (worst == nullptr || rank > worst_rank || (rank == worst_rank && standing.oldest < worst_oldest)) {
            worst = &waiting_[standing.oldest];
            worst_oldest = standing.oldest;
            worst_rank = rank;
        }
    }
    // An equal rank is not enough. A newcomer never displaces its own address's connection either,
    // because it counts as holding one more than that address does now.
    if (worst == nullptr || !(newcomer < worst_rank))
        return {Admission::drop, {}};
    return {Admission::wait, worst->id};
}

// First picks who goes next, then, if the places are full, whose place it takes. Unlike admit, it
// counts only places held, not connections waiting.
std::optional<StartupLimits::Turn> StartupLimits::next_turn(Millis now) const
{
    // The best-ranked address; of equals, the oldest waiting.
    const Entry* next = nullptr;
    Rank next_rank{};
    for (const Entry& entry : waiting_) {
        std::size_t places = starting_from(entry.source);
        // An address at its limit is passed over, so that those behind it in the queue still get
        // their turn.
        if (places >= kPerSource)
            continue;
        Rank rank = rank_of(entry.source, places, now);
        if (next == nullptr || rank < next_rank) {
            next = &entry;
            next_rank = rank;
        }
    }
    if (next == nullptr)
        return {};
    if (starting_.size() < kFull)
        return Turn{next->id, {}};

    const bool owner = !next_rank.stranger;
    const Entry* ends = nullptr;
    std::size_t ends_places = 0;
    double ends_use = 0;
    for (const Entry& entry : starting_) {
        if (trusted(entry.source, now) || protected_until(entry) > now)
            continue;
        std::size_t places = starting_from(entry.source);
        // A stranger gains only from an address that holds more: with 1 place it may take one from
        // an address with 2, but not from one with 1.
        if (!owner && places <= next_rank.held)
            continue;
        double use = use_of(entry.source, now);
        // The strict comparisons keep the first entry found of the chosen address. That is its
        // oldest, since starting_ grows at the end and erasing keeps the order.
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
        Millis free_at = protected_until(entry);
        // Protection that has already run out brings no further change, and a running password
        // check ends by a report, not at a known time.
        if (free_at > now && free_at != kForever && (!first || free_at < *first))
            first = free_at;
    }
    return first;
}

void StartupLimits::arrives(const std::string& source, Millis now)
{
    // Charged whatever admit then answers; logged_in takes the same amount off again.
    add_use(source, static_cast<double>(kArrivalMs), now);
}

void StartupLimits::started(int id, const std::string& source, Millis now)
{
    starting_.push_back({id, source, now, now, Stage::connected});
}

void StartupLimits::progressed(int id, Stage stage, Millis now)
{
    auto found = std::find_if(starting_.begin(), starting_.end(), [&](const Entry& e) { return e.id == id; });
    if (found == starting_.end())
        return;
    // The stages are not checked for order, so a connection may go back, as from checking to
    // asking. Each report starts its protection anew.
    found->stage = stage;
    found->moved = now;
}

void StartupLimits::logged_in(int id, Millis now)
{
    auto found = std::find_if(starting_.begin(), starting_.end(), [&](const Entry& e) { return e.id == id; });
    if (found == starting_.end())
        return;
    // Only an address not yet listed needs room; the one whose last login is longest ago then
    // makes way.
    if (!trusted_.contains(found->source) && trusted_.size() >= kTrusted)
        trusted_.erase(std::min_element(trusted_.begin(), trusted_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
    trusted_[found->source] = now;
    // A login is no knocking.
    add_use(found->source, -static_cast<double>(kArrivalMs), now);
    // Comes last, since found->source is read above. The time spent logging in is not charged, and
    // a later ended for this id finds nothing to charge.
    starting_.erase(found);
}

void StartupLimits::ended(int id, Millis now)
{
    auto found = std::find_if(starting_.begin(), starting_.end(), [&](const Entry& e) { return e.id == id; });
    if (found == starting_.end())
        return;
    add_use(found->source, static_cast<double>(now - found->since), now);
    starting_.erase(found);
}

void StartupLimits::waits(int id, const std::string& source, Millis now)
{
    waiting_.push_back({id, source, now, now, Stage::connected});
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

bool StartupLimits::trusted(const std::string& source, Millis now) const
{
    auto found = trusted_.find(source);
    // An expired address stays in the map until a newer one pushes it out, so its presence alone
    // proves nothing.
    return found != trusted_.end() && now - found->second < kTrustMs;
}

StartupLimits::Rank StartupLimits::rank_of(const std::string& source, std::size_t held, Millis now) const
{
    // Compared field by field in this order: an address that logged in lately and holds 4 places
    // still goes before a stranger holding none.
    return Rank{!trusted(source, now), held, use_of(source, now)};
}

// An asker that last moved at 10000 is protected until 70000 if it is among the newest askers
// counted here, else until 11000. The entry must be an element of starting_ itself, since it is
// found by its address in memory and a copy would never match.
StartupLimits::Millis StartupLimits::protected_until(const Entry& entry) const
{
    if (entry.stage == Stage::checking)
        return kForever;
    Millis until = entry.moved + kProtectMs;
    if (entry.stage != Stage::asking)
        return until;
    // The newest askers, one of an address, may be people typing.
    std::vector<const Entry*> asking;
    for (const Entry& other : starting_)
        if (other.stage == Stage::asking)
            asking.push_back(&other);
    std::sort(asking.begin(), asking.end(), [](const Entry* a, const Entry* b) { return a->moved > b->moved; });
    std::set<std::string> sources;
    for (const Entry* other : asking) {
        if (sources.size() >= kTypingPlaces)
            break;
        // A second asker of the same address is skipped without using up a typing place.
        if (!sources.insert(other->source).second)
            continue;
        if (other == &entry)
            return std::max(until, entry.moved + kTypingMs);
    }
    return until;
}

void StartupLimits::add_use(const std::string& source, double ms, Millis now)
{
    // It counts against its address for a while. A full memory forgets the
    // least used half at once, so that a flood of new addresses costs no
    // search per connection.
    if (!use_.contains(source) && use_.size() >= kRemembered) {
        // Holds copies of the names, because erasing from use_ destroys the originals.
        std::vector<std::pair<double, std::string>> all;
        all.reserve(use_.size());
        for (const auto& [source, use] : use_)
            all.emplace_back(remembered_use(source, now), source);
        // Puts the lesser half in front without sorting the rest: of 4096 addresses, 2048 go.
        std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
        for (std::size_t i = 0; i < all.size() / 2; ++i)
            use_.erase(all[i].second);
    }
    // Aged up to now before the time is overwritten below, or the old use would count as fresh.
    double before = remembered_use(source, now);
    Use& use = use_[source];
    // Never below zero, so that logins cannot build up credit against later use.
    use.ms = std::max(0.0, before + ms);
    use.at = now;
}

// The address's place-time of ended connections, halved every half-life.
double StartupLimits::remembered_use(const std::string& source, Millis now) const
{
    auto found = use_.find(source);
    if (found == use_.end())
        return 0;
    // With a half-life of 60 seconds, 600 ms noted 120 seconds ago count as 150.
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
