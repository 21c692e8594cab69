#pragma once

// The session owner's library refresh: once the servers have changed the
// reader's storage, the firmware's scanner runs when the changes go quiet
// (5 s after the last one), at most once per 30 s while they keep coming,
// and always once after the last change, also when the session ends first.

#include "foundation/unique_fd.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <sys/types.h>

namespace qg {

struct AutoRefresh {
    UniqueFd changes;                  // the servers' notices; none without the firmware's scanner
    std::uint32_t pending = 0;         // changes since the last refresh started
    std::int64_t first_pending_ms = 0; // monotonic
    std::int64_t last_change_ms = 0;
    std::int64_t last_start_ms = 0;
    bool started = false;              // last_start_ms holds a start
    pid_t monitor = 0;                 // the running refresh's, 0 when none
};

// Opens the owner's end of the notices in the session folder, before any
// server starts. On a machine without the firmware's scanner there is
// nothing to refresh and nothing is opened. -1 after a report.
int open_auto_refresh(const Settings& settings, AutoRefresh& refresh);

// Takes every notice that has arrived; those that may show in the library
// count while library_refresh is automatic.
void take_changes(const Settings& settings, AutoRefresh& refresh);

// Milliseconds until the next refresh is due, -1 when none is.
int auto_refresh_timeout(const AutoRefresh& refresh);

// Notes a refresh that ended and starts the next one when it is due. A
// refresh that cannot start is reported; its changes wait for the next.
void follow_auto_refresh(const Settings& settings, AutoRefresh& refresh);

// When the session ends: the changes not refreshed yet are, at once. The
// refresh goes on after its owner.
void end_auto_refresh(const Settings& settings, AutoRefresh& refresh);

}  // namespace qg
