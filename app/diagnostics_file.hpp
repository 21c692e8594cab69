#pragma once

#include "state.hpp"

namespace qg {

// Writes "diagnostics.txt" in the install root: the doctor report, then
// the device, the screen and the library refresh. The outcome goes into the
// selected card's message line.
void save_diagnostics(AppState& state);

}  // namespace qg
