#pragma once

// Every text of the library refresh, which the application and the session
// owner both run. Formats are printf formats.

namespace qg::text {

// Failures of the library refresh (through report_error).
inline constexpr char kScannerUnavailable[] = "Library scanner unavailable on this firmware.";
inline constexpr char kCannotOpenLog[] = "Cannot open %s: %s";
inline constexpr char kCannotRetainLog[] = "Cannot retain library scan log: %s";
inline constexpr char kLogNotRegular[] = "Cannot create a regular library scan log.";
inline constexpr char kCannotCreateLog[] = "Cannot create a library scan log: %s";
inline constexpr char kCannotReplaceLog[] = "Cannot replace the library scan log: %s";
inline constexpr char kCannotStartRefresh[] = "Cannot start library refresh: %s";
inline constexpr char kCannotHandOff[] = "Cannot hand off the exit library refresh.";
inline constexpr char kRefreshFailed[] = "Library refresh failed; see library-scan.log.";
inline constexpr char kRefreshTimedOut[] = "Library refresh timed out; see library-scan.log.";
// The closing line of an exit-time refresh in its log.
inline constexpr char kExitRefreshFinished[] = "Exit library refresh finished (status=%d)\n";
// The closing line of an automatic refresh in its log, with the number of
// changes it covered.
inline constexpr char kAutoRefreshFinished[] = "Automatic library refresh of %u changes finished (status=%d)\n";

// The last refresh, as doctor and the diagnostics file show it.
inline constexpr char kLastRefreshLine[] = "Library last refreshed: %s\n";
inline constexpr char kLastRefreshNever[] = "never since the reader started";
// Time, who started it, what it covered, result.
inline constexpr char kLastRefreshFact[] = "%s, %s%s: %s";
inline constexpr char kRefreshChanges[] = ", %u changes";
inline constexpr char kRefreshByApp[] = "from the app";
inline constexpr char kRefreshAtExit[] = "when the app closed";
inline constexpr char kRefreshAutomatic[] = "automatic";
inline constexpr char kRefreshResultRunning[] = "running";
inline constexpr char kRefreshResultFinished[] = "finished";
inline constexpr char kRefreshResultFailed[] = "failed";
inline constexpr char kRefreshResultTimedOut[] = "timed out after 120 s";
inline constexpr char kAutoRefreshLine[] = "Automatic library refresh: %s\n";
inline constexpr char kAutoRefreshOn[] = "on";
inline constexpr char kAutoRefreshOff[] = "off (library_refresh=manual in quillgate.conf)";

}  // namespace qg::text
