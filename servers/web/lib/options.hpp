#pragma once

#include <string>

namespace qg::web {

// How long a connection may stay silent, by default: long enough for a
// phone that pauses between chunks, short enough that a client that sends
// nothing, or a request that trickles in, soon gives its place back.
inline constexpr unsigned kDefaultIdleSeconds = 30;

// The command line the session starts the server with:
//   web-server --address A --port P --top DIR --access SOCKET [--user NAME]
// and, for the tests of slow clients, [--idle-seconds N].
struct Options {
    std::string address;
    unsigned port = 0;
    std::string top;
    std::string access;
    std::string user;  // empty: serve as the starting account
    unsigned idle_seconds = kDefaultIdleSeconds;
};

// argv[0] is the word. 0, or -1 after a report that shows the usage.
int parse_options(int argc, char** argv, Options& out);

}  // namespace qg::web
