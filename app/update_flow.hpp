#pragma once

// The update flow of the reader application: check the channel, offer a
// newer version, download it with a progress bar, verify and stage it,
// and restart into it. Everything runs on the event loop's thread, driven
// by the control actions, the status timer and InkView's dialog handlers.

#include "state.hpp"

namespace qg {

// The check-updates control.
void check_for_updates(AppState& state);
// The version control.
void show_version_dialog(AppState& state);
// First thing on every status tick.
void update_step();
// True while a staged update is checked again, a transfer or its staging
// runs; the status timer then ticks every 100 ms.
bool update_busy();
// The application leaves the foreground: abandon a transfer.
void cancel_update(AppState& state);
// At the init event: 1 when the application must close now to install a
// staged update, else 0. Takes the reason of a failed installation that
// the launcher left, shown on the first tick.
int offer_staged_update(AppState& state);
// At shutdown.
void close_update_flow();

}  // namespace qg
