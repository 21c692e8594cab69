#include "startup_limits.hpp"

namespace qg::ssh {

StartupLimits::Admission StartupLimits::admit(const std::string& source, unsigned chance) const
{
    // An address with connections waiting queues behind them.
    if (count(starting_, source) >= kPerSource || count(waiting_, source) > 0) {
        bool room = count(waiting_, source) < kPerSourceWaiting && waiting_total_ < kWaiting;
        return room ? Admission::wait : Admission::drop;
    }
    if (starting_total_ >= kFull)
        return Admission::drop;
    if (starting_total_ >= kBegin) {
        std::size_t drop_percent = kRate + (100 - kRate) * (starting_total_ - kBegin) / (kFull - kBegin);
        if (chance < drop_percent)
            return Admission::drop;
    }
    return Admission::serve;
}

bool StartupLimits::may_serve(const std::string& source) const
{
    return count(starting_, source) < kPerSource && starting_total_ < kFull;
}

std::size_t StartupLimits::count(const std::map<std::string, std::size_t>& counts, const std::string& source)
{
    auto found = counts.find(source);
    return found == counts.end() ? 0 : found->second;
}

void StartupLimits::add(std::map<std::string, std::size_t>& counts, std::size_t& total, const std::string& source)
{
    ++counts[source];
    ++total;
}

void StartupLimits::remove(std::map<std::string, std::size_t>& counts, std::size_t& total,
                           const std::string& source)
{
    auto found = counts.find(source);
    if (found == counts.end())
        return;
    --total;
    if (--found->second == 0)
        counts.erase(found);
}

}  // namespace qg::ssh
