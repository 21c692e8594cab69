#pragma once

#include "state.hpp"

namespace qg {

// Opens the normal, small and large fonts, sized from the screen and the
// caption as they are now. False when any of them cannot be opened.
bool open_fonts(AppState& state);
void close_fonts(AppState& state);

}  // namespace qg
