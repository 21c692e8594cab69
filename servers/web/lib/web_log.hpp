#pragma once

#include <string>
#include <string_view>

namespace qg::web {

// The server's log is standard error, web.log in the session folder in
// /tmp, which is the reader's memory: it is written through the servers'
// capped sink (bounded_log.hpp). Nothing a browser could log in with (a
// PIN, a token, a session cookie) is ever written there.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// An event a client may cause over and over (a refused connection, a wrong
// PIN): logged in full the first time from an address, then counted and
// summed up once a window (repeat_summary.hpp). what is a plural phrase.
void log_event(std::string_view what, std::string_view address, const std::string& line);

// Writes the summaries of the windows that have ended (of every window
// when all) and returns the milliseconds until the next one ends, -1 when
// none is open.
int write_log_summaries(bool all);

}  // namespace qg::web
