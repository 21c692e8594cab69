#pragma once

#include "access_keys.hpp"
#include "options.hpp"
#include "uploads.hpp"

#include "source_penalties.hpp"
#include "tree.hpp"

struct MHD_Daemon;

namespace qg::web {

// Places for browsers: a phone and a computer of the owner's with a few
// connections each, and room for a stranger's without taking theirs.
inline constexpr unsigned kConnectionLimit = 32;
inline constexpr unsigned kPerAddressLimit = 8;
// Of each connection's memory: what a request's line and headers may take
// (past it: 414 or 431), and the buffer its body passes through.
inline constexpr std::size_t kConnectionMemory = 64 * 1024;
inline constexpr std::size_t kLoginBodyLimit = 256;

// Everything the requests share; the server runs in one thread, so
// nothing here needs a lock.
struct Service {
    Options options;
    servers::Tree tree;
    AccessKeys keys;
    servers::SourcePenalties penalties;
    Uploads uploads;
};

// Starts libmicrohttpd, driven by the caller's loop (MHD_run when its
// epoll descriptor is ready or its timeout passed). It listens on nothing
// itself: take_connections hands it what the listener accepted. Null after
// a report.
MHD_Daemon* start_http(Service& service);

// Accepts every connection waiting on listener. While places are free,
// libmicrohttpd takes it on (and refuses an address past its share);
// when none is, it is answered 503 at once and closed. The server never
// stops accepting, so the kernel's queue never fills with clients left
// waiting.
void take_connections(MHD_Daemon* daemon, int listener);

}  // namespace qg::web
