/*
 * Counts repeated events in a list of open windows, keyed by kind and address, and turns ended
 * windows into summary lines. An event first flushes what has ended, then joins its window or
 * opens one. The caller supplies the time and can use the next end as a wait limit.
 */
#include "repeat_summary.hpp"

#include <algorithm>

namespace qg::servers {

namespace {

constexpr std::string_view kOthers = "other addresses";

}  // namespace

void RepeatSummary::close(const Window& window, Clock::time_point now, std::vector<std::string>& lines)
{
    if (window.count < 2)
        return;  // the one event is in the log already
    // Rounds up, and to at least 1: 9.2 s reads as 10, two events at one instant as 1.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(now - window.start).count();
    lines.push_back(std::to_string(window.count) + " " + window.what + " from " + window.address + " in the last " +
                    std::to_string(std::max<long long>(seconds, 1)) + " s");
}

bool RepeatSummary::note(std::string_view what, std::string_view address, Clock::time_point now,
                         std::vector<std::string>& lines)
{
    // Ended windows go first, or a late event would be counted in an old window instead of being
    // logged in full.
    flush(now, false, lines);
    auto find = [&](std::string_view key) {
        return std::find_if(windows_.begin(), windows_.end(),
                            [&](const Window& w) { return w.what == what && w.address == key; });
    };
    auto same = find(address);
    if (same == windows_.end()) {
        auto addresses = std::count_if(windows_.begin(), windows_.end(),
                                       [](const Window& w) { return w.address != kOthers; });
        if (static_cast<std::size_t>(addresses) >= kSummaryAddresses) {
            address = kOthers;
            // The search is repeated under the shared key, which a new window below then uses too.
            same = find(address);
        }
    }
    if (same != windows_.end()) {
        ++same->count;
        return false;
    }
    windows_.push_back({std::string(what), std::string(address), now, 1});
    return true;
}

void RepeatSummary::flush(Clock::time_point now, bool all, std::vector<std::string>& lines)
{
    std::erase_if(windows_, [&](const Window& w) {
        if (!all && now - w.start < kSummaryWindow)
            return false;
        close(w, now, lines);
        return true;
    });
}

int RepeatSummary::next_flush_ms(Clock::time_point now) const
{
    if (windows_.empty())
        return -1;
    auto first = std::min_element(windows_.begin(), windows_.end(),
                                  [](const Window& a, const Window& b) { return a.start < b.start; });
    // Rounding up keeps a waiter from waking just before the end: 2.4 ms left gives 3.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first->start + kSummaryWindow - now).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace qg::servers
