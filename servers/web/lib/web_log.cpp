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

void write_lines(std::vector<std::string>& lines)
{
    for (std::string& line : lines) {
        line += '\n';
        servers::write_log(line);
    }
    lines.clear();
}

}  // namespace

void log_line(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    std::size_t size = std::min(static_cast<std::size_t>(length), sizeof text - 2);
    text[size] = '\n';
    servers::write_log(std::string_view(text, size + 1));
}

void log_event(std::string_view what, std::string_view address, const std::string& line)
{
    std::vector<std::string> lines;
    bool in_full = summary.note(what, address, servers::RepeatSummary::Clock::now(), lines);
    write_lines(lines);
    if (in_full)
        log_line("%s", line.c_str());
}

int write_log_summaries(bool all)
{
    auto now = servers::RepeatSummary::Clock::now();
    std::vector<std::string> lines;
    summary.flush(now, all, lines);
    write_lines(lines);
    return summary.next_flush_ms(now);
}

}  // namespace qg::web
