#pragma once

// The scan monitor: the process that runs the firmware's library scanner,
// watches the scan log for "Scan finished", stops the scanner then, and
// enforces the time limit. Its exit status is the result of the refresh.
// Whoever started it, one refresh runs at a time: a monitor waits for the
// one before to end before it starts its scanner.

#include "library/refresh_record.hpp"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace qg {

inline constexpr char kScannerPath[] = "/ebrmain/bin/scanner.app";

inline constexpr int kScanFinished = 0;
inline constexpr int kScanFailed = 1;
inline constexpr int kScanTimedOut = 124;


// How far the monitor has read the log. The carry is the tail of what was
// read so far, so that the completion text is found across two reads, and
// across two turns of the watch loop.
struct ScanLogWatch {
    off_t offset = 0;
    char carry[12] = {};
    std::size_t carried = 0;
};

// Reads what the log gained since the last look, with positioned reads
// that leave the file offset the scanner writes at alone; true once
// "Scan finished" was written.
bool scan_log_finished(int log_fd, ScanLogWatch& watch);

// Watches a running scanner until it ends, reports completion in the log,
// the limit passes or a stop signal arrives; returns the monitor's status.
int watch_scanner(pid_t scanner, int log_fd, std::int64_t limit_ms);

// SIGTERM to the scanner's process group, up to 1 s for the scanner to
// end, then SIGKILL and a wait.
void stop_scanner(pid_t scanner);

// The forked child: becomes the monitor and never returns. An application's
// monitor (RefreshKind::app) ends with its parent. One at the application's
// exit detaches first (new session, one more fork whose parent ends at
// once). The session owner's automatic one starts a session of its own and
// stays its owner's child, so that the owner learns of its end, but goes on
// when the owner ends. changes is what an automatic refresh covers.
[[noreturn]] void run_scan_monitor(int log_fd, pid_t parent, RefreshKind kind, std::uint32_t changes);

}  // namespace qg
