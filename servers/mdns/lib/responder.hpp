#pragma once

#include "announcement.hpp"

#include <csignal>

namespace qg::mdns {

// Answers for the host name and announces the services until stop is set
// (by a signal), then withdraws them all with goodbyes. Host and service
// name collisions are settled by probing and then a suffix ("-2", "#2");
// addresses follow the interfaces as they come, go and change.
int run_responder(const Announcement& announcement, const volatile std::sig_atomic_t& stop);

}  // namespace qg::mdns
