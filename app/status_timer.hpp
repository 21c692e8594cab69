#pragma once

// The one periodic timer, "quillgate-status": it advances the update flow,
// polls the library refresh and the controller, and redraws when something
// it shows has changed.

namespace qg {

// Sets the timer: every 100 ms while an update transfer runs, else every
// 1000 ms.
void arm_status_timer();
void clear_status_timer();

// The timer's callback; works on app_state.
void status_tick();

}  // namespace qg
