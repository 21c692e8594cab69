#pragma once

#include "state.hpp"

namespace qg {

// The full redraw: caption and toolbar, then the selected card, then the
// status line, made visible by one FullUpdate. Nothing while a keyboard or
// dialog is open or before the fonts are.
void draw_screen(AppState& state);

// A path as the owner finds it on the reader's storage from a computer over
// USB: without the leading "/mnt/ext1/". A path elsewhere stays as it is.
const char* storage_path(const char* path);

// Looks up the connection address (and, on the Browser card, what lets a
// browser in) and redraws, when the application is in the foreground with
// no keyboard or dialog open.
void redraw_if_idle(AppState& state);

// The full redraw, when redraw_if_idle would draw, with the selected
// card's service on its way between states: what (starting, stopping) in
// place of its state, Start, Stop and its settings drawn disabled. For the
// moment before a controller request that may take seconds.
void draw_changing(AppState& state, const char* what);

// The connection address into address and network.
void refresh_address(AppState& state);

}  // namespace qg
