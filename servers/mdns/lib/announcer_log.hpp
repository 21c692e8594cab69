#pragma once

#include <string_view>

namespace qg::mdns {

// The announcer's log is standard error, a file in the session folder in
// /tmp, which is the reader's memory: it is written through the servers'
// capped sink (bounded_log.hpp).
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// What Avahi logs. While it handles a datagram, what it logs is the
// sender's doing and may come once a datagram: repeats of a text from one
// source are counted and summed up once a window (repeat_summary.hpp).
// Lines of its own making are written as they come.
void log_avahi(std::string_view text);

// The source address of the datagram Avahi handles now; empty once it is
// done.
void set_log_source(std::string_view address);

// Writes the summaries of the windows that have ended (of every window
// when all) and returns the milliseconds until the next one ends, -1 when
// none is open.
int write_log_summaries(bool all);

}  // namespace qg::mdns
