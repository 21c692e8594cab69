#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qg::servers {

// Folds events that repeat from one address into one line per window: the
// first event of a kind from an address is logged in full, the others of
// the next kSummaryWindow are counted and then summed up as "1234
// connections refused from 127.0.1.5 in the last 10 s". At most
// kSummaryAddresses addresses have windows of their own; while they are
// taken, the events of any other address share one window, summed up as
// from "other addresses".
inline constexpr std::chrono::seconds kSummaryWindow{10};
inline constexpr std::size_t kSummaryAddresses = 64;

class RepeatSummary {
public:
    using Clock = std::chrono::steady_clock;

    // True when the event is to be logged in full. what is a plural phrase
    // ("connections refused"). Summaries of windows this event closed are
    // added to lines.
    bool note(std::string_view what, std::string_view address, Clock::time_point now, std::vector<std::string>& lines);
    // Adds the summaries of the windows that have ended by now (of every
    // window when all) to lines.
    void flush(Clock::time_point now, bool all, std::vector<std::string>& lines);
    // Milliseconds until the next window ends; -1 when none is open.
    int next_flush_ms(Clock::time_point now) const;

private:
    struct Window {
        std::string what;
        std::string address;
        Clock::time_point start;
        unsigned long count = 0;
    };
    static void close(const Window& window, Clock::time_point now, std::vector<std::string>& lines);

    std::vector<Window> windows_;
};

}  // namespace qg::servers
