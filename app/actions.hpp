#pragma once

#include "state.hpp"

namespace qg {

// What a tapped control does.
void perform_control(AppState& state, ControlId id);

// Start on the selected card: checks that logins are possible (a key, a
// password) or asks for a password first, then has the controller start
// the service.
void start_selected_service(AppState& state);

// Stop on the selected card, when its service runs.
void stop_selected_service(AppState& state);

// The refresh-library control.
void refresh_library(AppState& state);

}  // namespace qg
