/*
 * Runs the library scanner in a forked monitor process and reports how it ended. In normal mode
 * start_library_refresh leaves the monitor's pid in AppState, and poll_library_refresh or
 * cancel_library_refresh must later reap it and clear the pid. In exit mode the forked child is
 * waited for at once. Automatic refreshes are not children of this process, so their outcome is
 * read from a record and told apart by its start time.
 */
#include "library_refresh.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "library/refresh_record.hpp"
#include "library/scan_log.hpp"
#include "library/scan_monitor.hpp"
#include "messages.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr int kCancelChecks = 30;
constexpr long kCancelPauseMs = 100;

}  // namespace

int start_library_refresh(AppState& state, RefreshMode mode)
{
    if (::access(kScannerPath, X_OK) != 0)
        return report_error("%s", text::kScannerUnavailable);
    const char* name = mode == RefreshMode::exit ? kExitScanLogName : kScanLogName;
    int fd = fresh_scan_log(state.settings.root, name);
    if (fd < 0)
        return -1;
    UniqueFd log(fd);

    // Taken before the fork, since getpid in the child would give the monitor's own pid.
    pid_t application = ::getpid();
    pid_t monitor = ::fork();
    if (monitor < 0)
        return report_error(text::kCannotStartRefresh, std::strerror(errno));
    // The child must end inside this call; if it returned, a second copy of the application would
    // carry on below.
    if (monitor == 0)
        run_scan_monitor(log.get(), application, mode == RefreshMode::exit ? RefreshKind::exit : RefreshKind::app, 0);
    log.reset();

    if (mode == RefreshMode::normal) {
        state.library_refresh_pid = monitor;
        return 0;
    }
    // The monitor's parent has ended once it detached.
    if (!child_exited_cleanly(monitor))
        return report_error("%s", text::kCannotHandOff);
    return 0;
}

int poll_library_refresh(AppState& state)
{
    if (state.library_refresh_pid == 0)
        return 0;
    int status = 0;
    pid_t ended = ::waitpid(state.library_refresh_pid, &status, WNOHANG);
    // Still running, or interrupted before an answer: the pid stays for the next poll.
    if (ended == 0 || (ended < 0 && errno == EINTR))
        return 0;
    // The child is reaped or gone, so its number may be given to another process and must not be
    // signalled later.
    state.library_refresh_pid = 0;
    if (ended < 0 || WIFSIGNALED(status) ||
        (WEXITSTATUS(status) != kScanFinished && WEXITSTATUS(status) != kScanTimedOut))
        return report_error("%s", text::kRefreshFailed);
    if (WEXITSTATUS(status) == kScanTimedOut)
        return report_error("%s", text::kRefreshTimedOut);
    return 1;
}

void cancel_library_refresh(AppState& state)
{
    const pid_t monitor = state.library_refresh_pid;
    if (monitor == 0)
        return;
    // Anything but 0 means there is no running child left to signal.
    if (::waitpid(monitor, nullptr, WNOHANG) != 0) {
        state.library_refresh_pid = 0;
        return;
    }
    // The monitor stops its scanner and exits.
    ::kill(monitor, SIGTERM);
    pid_t last = 0;
    for (int check = 0; check < kCancelChecks; ++check) {
        last = ::waitpid(monitor, nullptr, WNOHANG);
        if (last == monitor || (last < 0 && errno == ECHILD)) {
            state.library_refresh_pid = 0;
            return;
        }
        pause_ms(kCancelPauseMs);
    }
    // Still running after 30 checks. The blocking wait after SIGKILL collects the child, so no
    // zombie remains.
    if (last >= 0) {
        ::kill(monitor, SIGKILL);
        while (::waitpid(monitor, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    state.library_refresh_pid = 0;
}

void note_automatic_refresh(AppState& state)
{
    RefreshRecord record;
    // A refresh still running is left unnoted, so its end is announced later.
    if (read_refresh_record(record) && record.kind == RefreshKind::automatic &&
        record.result != RefreshResult::running)
        state.automatic_refresh_seen = record.started;
}

bool show_automatic_refresh(AppState& state)
{
    RefreshRecord record;
    if (!read_refresh_record(record) || record.kind != RefreshKind::automatic ||
        record.result == RefreshResult::running || record.started == state.automatic_refresh_seen)
        return false;
    state.automatic_refresh_seen = record.started;
    char message[kMessageSize];
    switch (record.result) {
    case RefreshResult::finished:
        // The singular text has no conversion for the count; 0 takes the plural format.
        if (record.changes == 1)
            std::snprintf(message, sizeof message, "%s", text::kAutoRefreshedOne);
        else
            std::snprintf(message, sizeof message, text::kAutoRefreshed, record.changes);
        break;
    case RefreshResult::timed_out:
        std::snprintf(message, sizeof message, "%s", text::kAutoRefreshTimedOut);
        break;
    default:
        std::snprintf(message, sizeof message, "%s", text::kAutoRefreshFailed);
        break;
    }
    set_all_messages(state, message);
    return true;
}

}  // namespace qg
