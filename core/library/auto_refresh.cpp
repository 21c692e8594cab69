#include "library/auto_refresh.hpp"

#include "foundation/clock.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "library/change_notices.hpp"
#include "library/refresh_texts.hpp"
#include "library/scan_log.hpp"
#include "library/scan_monitor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace qg {

namespace {

// Long enough for a folder of books copied one after another to count as
// one batch; short enough that the owner sees a book soon after its last
// byte.
constexpr std::int64_t kQuietMs = 5000;
// A scan costs the reader's CPU and may show the firmware's scanning
// screen: never more often than this.
constexpr std::int64_t kGapMs = 30000;

std::int64_t due_ms(const AutoRefresh& refresh)
{
    std::int64_t due = std::min(refresh.last_change_ms + kQuietMs, refresh.first_pending_ms + kGapMs);
    return refresh.started ? std::max(due, refresh.last_start_ms + kGapMs) : due;
}

void start_refresh(const Settings& settings, AutoRefresh& refresh)
{
    std::uint32_t changes = std::exchange(refresh.pending, 0u);
    if (settings.library_refresh != LibraryRefresh::automatic)
        return;
    refresh.started = true;
    refresh.last_start_ms = monotonic_ms();
    int log = fresh_scan_log(settings.root, kAutoScanLogName);
    if (log < 0)
        return;
    pid_t owner = ::getpid();
    pid_t monitor = ::fork();
    if (monitor == 0)
        run_scan_monitor(log, owner, RefreshKind::automatic, changes);
    ::close(log);
    if (monitor < 0) {
        report_error(text::kCannotStartRefresh, std::strerror(errno));
        return;
    }
    refresh.monitor = monitor;
}

}  // namespace

int open_auto_refresh(const Settings& settings, AutoRefresh& refresh)
{
    if (::access(kScannerPath, X_OK) != 0)
        return 0;
    return open_change_receiver(settings, refresh.changes);
}

void take_changes(const Settings& settings, AutoRefresh& refresh)
{
    if (!refresh.changes)
        return;
    char path[kPathSize];
    for (;;) {
        ssize_t got = ::recv(refresh.changes.get(), path, sizeof path, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return;
        if (settings.library_refresh != LibraryRefresh::automatic ||
            !changes_library(settings, std::string_view(path, static_cast<std::size_t>(got))))
            continue;
        std::int64_t now = monotonic_ms();
        if (refresh.pending++ == 0)
            refresh.first_pending_ms = now;
        refresh.last_change_ms = now;
    }
}

int auto_refresh_timeout(const AutoRefresh& refresh)
{
    if (refresh.pending == 0 || refresh.monitor != 0)
        return -1;
    std::int64_t left = due_ms(refresh) - monotonic_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void follow_auto_refresh(const Settings& settings, AutoRefresh& refresh)
{
    if (refresh.monitor != 0) {
        pid_t ended = ::waitpid(refresh.monitor, nullptr, WNOHANG);
        if (ended == refresh.monitor || (ended < 0 && errno == ECHILD))
            refresh.monitor = 0;
    }
    if (refresh.pending != 0 && refresh.monitor == 0 && monotonic_ms() >= due_ms(refresh))
        start_refresh(settings, refresh);
}

void end_auto_refresh(const Settings& settings, AutoRefresh& refresh)
{
    take_changes(settings, refresh);
    // A refresh still running is not waited for: the new one waits for its
    // turn by itself.
    if (refresh.pending != 0)
        start_refresh(settings, refresh);
    refresh.changes.reset();
}

}  // namespace qg
