#pragma once

#include "announcement.hpp"

#include <csignal>

namespace qg::mdns {

// Answers for the host name and announces the services until stop is set
// (by a signal), then withdraws them all with goodbyes. A host or service
// name taken elsewhere moves host and services alike to the next suffix
// ("-2", "-3", ...);
// addresses follow the interfaces as they come, go and change.
int run_responder(const Announcement& announcement, const volatile std::sig_atomic_t& stop);

}  // namespace qg::mdns
