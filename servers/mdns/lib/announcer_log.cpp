/*
 * Sends the announcer's log lines to the capped sink. The source kept by set_log_source steers
 * log_avahi: with none, a line is written as it comes; with one, the repeat summary decides
 * whether it is written in full. write_log_summaries must be called again after the wait it
 * returns, or the summary of an ended window may stay unwritten.
 */
#include "announcer_log.hpp"

#include "bounded_log.hpp"
#include "repeat_summary.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace qg::mdns {

namespace {

// Avahi's log function takes no context of ours.
struct LogState {
    servers::RepeatSummary summary;
    std::string source;
};

LogState state;

}  // namespace

void log_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    servers::write_log_line("", format, args);
    va_end(args);
}

void log_avahi(std::string_view text)
{
    std::string line(text);
    line += '\n';
    if (state.source.empty()) {
        servers::write_log(line);
        return;
    }
    std::vector<std::string> lines;
    std::string what = "times \"" + std::string(text) + "\"";
    bool in_full = state.summary.note(what, state.source, servers::RepeatSummary::Clock::now(), lines);
    servers::write_log_lines(lines);
    if (in_full)
        servers::write_log(line);
}

void set_log_source(std::string_view address)
{
    state.source = address;
}

int write_log_summaries(bool all)
{
    // One reading of the clock serves both calls, so flush and the returned wait agree on the
    // time.
    auto now = servers::RepeatSummary::Clock::now();
    std::vector<std::string> lines;
    state.summary.flush(now, all, lines);
    servers::write_log_lines(lines);
    return state.summary.next_flush_ms(now);
}

}  // namespace qg::mdns
