#pragma once

#include "state.hpp"

namespace qg {

// The application closes: the timer stops, the update flow and a running
// library refresh end, fonts close, the password buffers are wiped, and one
// more library refresh is handed off unless the application closed before
// it started for real. Runs once; the services keep running.
void shutdown_app(AppState& state);

}  // namespace qg
