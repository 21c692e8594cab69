/*
 * Plain lines go straight to the capped sink, while events pass through one shared RepeatSummary
 * that picks between a full line and a later summary.
 */
#include "web_log.hpp"

#include "bounded_log.hpp"
#include "repeat_summary.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace qg::web {

namespace {

servers::RepeatSummary summary;

}  // namespace

void log_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    servers::write_log_line("", format, args);
    va_end(args);
}

void log_event(std::string_view what, std::string_view address, const std::string& line)
{
    std::vector<std::string> lines;
    // note may hand back lines of its own, which go out before this event's line.
    bool in_full = summary.note(what, address, servers::RepeatSummary::Clock::now(), lines);
    servers::write_log_lines(lines);
    // The "%s" keeps percent signs in line from being read as conversions.
    if (in_full)
        log_line("%s", line.c_str());
}

int write_log_summaries(bool all)
{
    // One time serves both calls, so the wait returned counts from the flush.
    auto now = servers::RepeatSummary::Clock::now();
    std::vector<std::string> lines;
    summary.flush(now, all, lines);
    servers::write_log_lines(lines);
    return summary.next_flush_ms(now);
}

}  // namespace qg::web
