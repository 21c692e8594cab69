#pragma once

#include "state.hpp"

#include <cstddef>

namespace qg {

// The card's line for the newest login that the card's service refused in
// the running session: "Refused 14:02 from 10.0.0.7: key not authorized."
// and, where the reader can mend it, how. False when the session folder
// holds no refusal of that service.
bool refusal_line(const AppState& state, int card, char* out, std::size_t size);

// Whether the selected card, its service running, has another refusal to
// show than the line refusal_line made last.
bool refusal_line_changed(const AppState& state);

}  // namespace qg
