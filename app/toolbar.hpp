#pragma once

#include "state.hpp"

namespace qg {

// Loads the five toolbar bitmaps of the theme, the caption height and its
// indents, and sizes the toolbar slots. False when the theme cannot carry
// the toolbar: a bitmap missing or taller than the caption, a caption that
// leaves no screen, a negative indent or no room for the title. The bitmaps
// of an earlier load are released first.
bool load_toolbar(AppState& state);

// Releases the bitmaps; GetResource hands each out as one block.
void release_toolbar(AppState& state);

}  // namespace qg
