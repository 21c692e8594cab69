#pragma once

namespace qg {

// The handler given to InkViewMain: every event of the application's life,
// from init to exit. Always returns 0.
int handle_event(int event, int parameter1, int parameter2);

}  // namespace qg
