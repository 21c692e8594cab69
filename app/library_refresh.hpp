#pragma once

// Refreshing the firmware's book library: its scanner runs under a scan
// monitor, either while the application stays open (normal mode, polled
// from the status timer) or handed off to a detached monitor when the
// application closes (exit mode).

#include "state.hpp"

namespace qg {

enum class RefreshMode { normal, exit };

// Normal mode returns once the monitor runs and library_refresh_pid holds
// it; exit mode once the detached monitor exists.
int start_library_refresh(AppState& state, RefreshMode mode);

// 0 while nothing has ended or nothing runs, 1 when the refresh finished,
// -1 after a report when it failed or timed out. An ended refresh clears
// library_refresh_pid.
int poll_library_refresh(AppState& state);

// Ends a running refresh: the monitor stops its scanner and exits, or is
// killed after 3 seconds.
void cancel_library_refresh(AppState& state);

// The session's automatic refreshes, which the servers' changes start:
// notes the one that has ended by the start, so that only later ones are
// told.
void note_automatic_refresh(AppState& state);
// True, with the outcome in both cards' message lines, when an automatic
// refresh has ended since the last look.
bool show_automatic_refresh(AppState& state);

}  // namespace qg
