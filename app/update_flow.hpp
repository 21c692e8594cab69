#pragma once

// The update flow's entry points as the rest of the application calls
// them. Checking, downloading, verifying and installing updates are not
// part of this version yet: each call does nothing, so the events and the
// controls already run their final course.

#include "state.hpp"

namespace qg {

// The check-updates control.
void check_for_updates(AppState& state);
// The version control.
void show_version_dialog(AppState& state);
// First thing on every status tick.
void update_step();
// True while a transfer runs; the status timer then ticks every 100 ms.
bool update_busy();
// The application leaves the foreground: abandon a transfer.
void cancel_update(AppState& state);
// At the init event: 1 when the application must close now to install a
// staged update, else 0.
int offer_staged_update(AppState& state);
// At shutdown.
void close_update_flow();

}  // namespace qg
