#pragma once

// What the last library refresh did, whoever started it: the scan monitor
// writes it when its scanner starts and when it ends, into the per-user
// folder, so that doctor, the diagnostics file and the application read it
// even after the session that started the refresh has ended.

#include <cstddef>
#include <cstdint>

namespace qg {

enum class RefreshKind : std::uint32_t { app, exit, automatic };
enum class RefreshResult : std::uint32_t { running, finished, failed, timed_out };

struct RefreshRecord {
    RefreshKind kind = RefreshKind::app;
    std::uint32_t changes = 0;  // of the storage, for an automatic refresh
    std::int64_t started = 0;   // wall clock, seconds
    std::int64_t ended = 0;     // 0 while it runs
    RefreshResult result = RefreshResult::running;
};

inline constexpr char kRefreshRecordName[] = "library-refresh";

// Replaces the record; -1 after a report.
int write_refresh_record(const RefreshRecord& record);
// False when there is none, or it cannot be read.
bool read_refresh_record(RefreshRecord& record);

// "2027-01-02 14:02:11, automatic, 3 changes: finished" (local time).
void describe_refresh(const RefreshRecord& record, char* out, std::size_t size);

}  // namespace qg
