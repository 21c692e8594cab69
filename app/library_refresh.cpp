/*
 * Starts the scan monitor as a forked child that writes to a fresh log, and later collects or ends
 * it. In normal mode the child's pid stays in library_refresh_pid until poll_library_refresh or
 * cancel_library_refresh has reaped it, and it must be 0 before another normal start, which would
 * overwrite it. In exit mode the pid is not stored: the child is waited for at once, and the
 * detached monitor goes on alone.
 */
#include "library_refresh.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "messages.hpp"
#include "scan_monitor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr char kLogName[] = "library-scan.log";
constexpr char kExitLogName[] = "library-exit-scan.log";
constexpr char kTemporaryLog[] = ".library-scan.XXXXXX";

constexpr int kCancelChecks = 30;
constexpr long kCancelPauseMs = 100;

// Moves fd off 0, 1 and 2, where the monitor's standard streams go.
bool keep_above_standard_streams(UniqueFd& fd)
{
    // A different number means a new descriptor; reset then closes the old one and takes over the
    // new.
    int above = above_standard_streams(fd.get());
    if (above < 0) {
        report_error(text::kCannotRetainLog, std::strerror(errno));
        return false;
    }
    if (above != fd.get())
        fd.reset(above);
    return true;
}

// A fresh empty log that has atomically replaced the old one at path, so
// that the monitor reads only this run's output. -1 after a report.
int fresh_scan_log(const char* root, const char* name, const char* path)
{
    // Opened first to refuse a link or anything but a regular file there.
    UniqueFd existing(::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!existing)
        return report_error(text::kCannotOpenLog, name, std::strerror(errno));
    if (!keep_above_standard_streams(existing))
        return -1;
    struct stat st;
    if (::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return report_error("%s", text::kLogNotRegular);

    char temporary[kPathSize];
    // The temporary file lies in the same folder as the log, because rename cannot cross file
    // systems.
    if (join_path(temporary, root, kTemporaryLog) != 0)
        return -1;
    UniqueFd log(::mkostemp(temporary, O_CLOEXEC));
    // Saved because closing the other descriptor in between may change errno.
    int created_errno = errno;
    existing.reset();
    if (!log)
        return report_error(text::kCannotCreateLog, std::strerror(created_errno));
    if (::rename(temporary, path) != 0) {
        int rename_errno = errno;
        log.reset();
        ::unlink(temporary);
        return report_error(text::kCannotReplaceLog, std::strerror(rename_errno));
    }
    if (!keep_above_standard_streams(log))
        return -1;
    // Ownership passes to the caller, which must close the descriptor.
    return log.release();
}


}  // namespace

int start_library_refresh(AppState& state, RefreshMode mode)
{
    if (::access(kScannerPath, X_OK) != 0)
        return report_error("%s", text::kScannerUnavailable);
    const char* name = mode == RefreshMode::exit ? kExitLogName : kLogName;
    char path[kPathSize];
    if (join_path(path, state.settings.root, name) != 0)
        return -1;
    int fd = fresh_scan_log(state.settings.root, name, path);
    if (fd < 0)
        return -1;
    UniqueFd log(fd);

    // Taken before the fork, since getpid in the child would return the child's own pid.
    pid_t application = ::getpid();
    pid_t monitor = ::fork();
    if (monitor < 0)
        return report_error(text::kCannotStartRefresh, std::strerror(errno));
    // run_scan_monitor must not return, or the child would carry on as a second copy of the
    // application.
    if (monitor == 0)
        run_scan_monitor(log.get(), application, mode == RefreshMode::exit);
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
    // An interrupted wait counts as still running; the next poll asks again.
    if (ended == 0 || (ended < 0 && errno == EINTR))
        return 0;
    // Cleared before the result is judged, so an outcome is reported once.
    state.library_refresh_pid = 0;
    // The order matters: status holds nothing useful when waitpid failed, and WEXITSTATUS has a
    // meaning only for a child that no signal ended.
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
    // A monitor that has already ended is reaped here and gets no signal, as its pid could by then
    // belong to another process.
    if (::waitpid(monitor, nullptr, WNOHANG) != 0) {
        state.library_refresh_pid = 0;
        return;
    }
    // The monitor stops its scanner and exits.
    ::kill(monitor, SIGTERM);
    pid_t last = 0;
    // 30 checks with a pause of 100 ms after each give the monitor about 3 seconds.
    for (int check = 0; check < kCancelChecks; ++check) {
        last = ::waitpid(monitor, nullptr, WNOHANG);
        // ECHILD means that there is no such child left to wait for.
        if (last == monitor || (last < 0 && errno == ECHILD)) {
            state.library_refresh_pid = 0;
            return;
        }
        pause_ms(kCancelPauseMs);
    }
    // Here 0 means still running. After SIGKILL the wait may block, since the child is sure to
    // end, and it is repeated when a signal interrupts it.
    if (last >= 0) {
        ::kill(monitor, SIGKILL);
        while (::waitpid(monitor, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    state.library_refresh_pid = 0;
}

}  // namespace qg
