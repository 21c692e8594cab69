#pragma once

#include "state.hpp"

namespace qg {

// The handler given to InkViewMain: every event of the application's life,
// from init to exit. Always returns 0.
int handle_event(int event, int parameter1, int parameter2);

// The rest of the init event after the settings were settled at its
// start, then the screen as a show event draws it.
void continue_start(AppState& state);

}  // namespace qg
