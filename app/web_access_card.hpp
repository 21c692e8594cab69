#pragma once

// What the Browser card shows a browser in with: the running service's PIN
// and a one-time login token, asked of the service itself and held only in
// the application's memory.

#include "state.hpp"

namespace qg {

// Brings state.web_access up to date while the Browser card is in the
// foreground and its service runs: the token shown until now stays while
// no browser has used it, so the card redraws only once one has. Wipes
// them when the service does not run. A failure goes to the card's message
// line. True when what the card shows has changed.
bool follow_web_access(AppState& state);

// Wipes the PIN and the token.
void forget_web_access(AppState& state);

}  // namespace qg
