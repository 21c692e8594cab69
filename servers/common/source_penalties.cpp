/*
 * Keeps each guessing address's penalty as the moment it runs out, so nothing has to count it
 * down: failed() moves that moment later, and shut_out() only compares it with now.
 */
#include "source_penalties.hpp"

#include <algorithm>

namespace qg::servers {

bool SourcePenalties::failed(const std::string& source, Millis now)
{
    auto found = penalties_.find(source);
    if (found == penalties_.end()) {
        if (penalties_.size() >= kRemembered)
            std::erase_if(penalties_, [&](const auto& entry) { return entry.second.until <= now; });
        if (penalties_.size() >= kRemembered)
            return false;
        found = penalties_.emplace(source, Penalty{}).first;
    }
    Penalty& penalty = found->second;
    if (penalty.until <= now)
        penalty = Penalty{now, false};
    // Four failures at once move until to 5, 10, 15 and 20 s ahead; 15 s is not above the
    // threshold, so the fourth shuts out.
    penalty.until = std::min(penalty.until + kPerFailureMs, now + kMaxMs);
    if (penalty.shut_out || penalty.until - now <= kThresholdMs)
        return false;
    penalty.shut_out = true;
    return true;
}

SourcePenalties::Millis SourcePenalties::shut_out(const std::string& source, Millis now) const
{
    auto found = penalties_.find(source);
    if (found == penalties_.end() || !found->second.shut_out || found->second.until <= now)
        return 0;
    return found->second.until - now;
}

}  // namespace qg::servers
