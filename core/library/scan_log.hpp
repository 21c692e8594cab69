#pragma once

// The scan logs in the install root: each run of the scanner writes into a
// new empty one that has replaced the log of the run before.

namespace qg {

inline constexpr char kScanLogName[] = "library-scan.log";          // started from the application
inline constexpr char kExitScanLogName[] = "library-exit-scan.log"; // handed off when it closes
inline constexpr char kAutoScanLogName[] = "library-auto-scan.log"; // after the servers changed the storage

// A fresh empty log that has atomically replaced the old one at root/name,
// so that the monitor reads only this run's output: its descriptor, above
// the standard streams and close-on-exec, or -1 after a report.
int fresh_scan_log(const char* root, const char* name);

}  // namespace qg
