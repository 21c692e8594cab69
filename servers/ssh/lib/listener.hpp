#pragma once

#include "options.hpp"

namespace qg::ssh {

// Runs the server until SIGTERM, SIGINT or SIGHUP: listens, logs clients
// in itself, forks one process for each client that logged in, and on the
// way out ends every process it started. Returns the exit status; complains before returning 1 when it
// cannot start.
int run_server(const ServerOptions& options);

}  // namespace qg::ssh
