#include "library/scan_monitor.hpp"

#include "control/client.hpp"
#include "foundation/clock.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/stop_signal.hpp"
#include "foundation/unique_fd.hpp"
#include "library/refresh_texts.hpp"
#include "session/session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {

namespace {

// 120 s but in builds for tests.
constexpr std::int64_t kScanLimitMs = QG_SCAN_LIMIT_SECONDS * 1000LL;

constexpr char kCompletion[] = "Scan finished";
constexpr std::size_t kCompletionLength = sizeof kCompletion - 1;
static_assert(sizeof ScanLogWatch::carry == kCompletionLength - 1);

constexpr std::size_t kReadSize = 4095;
constexpr int kReadsPerTurn = 64;
constexpr long kTurnMs = 100;
constexpr int kTermChecks = 10;

void signal_scanner(pid_t scanner, int sig)
{
    // The group takes the scanner's own children along; a scanner that has
    // not made its group yet gets the signal alone.
    if (::kill(-scanner, sig) != 0)
        ::kill(scanner, sig);
}

[[noreturn]] void run_scanner(pid_t monitor)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::signal(sig, SIG_DFL);
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != monitor)
        ::_exit(1);
    // Standard input is /dev/null and the output goes to the log: the
    // monitor set them up, and nothing else survives the exec.
    char* const argv[] = {const_cast<char*>(kScannerPath), nullptr};
    ::execv(kScannerPath, argv);
    std::perror("library scanner");
    ::_exit(127);
}

// -1 when the fork failed.
pid_t start_scanner()
{
    pid_t monitor = ::getpid();
    pid_t scanner = ::fork();
    if (scanner == 0)
        run_scanner(monitor);
    if (scanner > 0)
        ::setpgid(scanner, scanner);
    return scanner;
}

// One refresh at a time, whoever started it: the lock is held from before
// the scanner starts until the monitor ends. Waiting for it ends with a stop
// signal (the handler does not restart the call). An invalid descriptor
// when the turn cannot be had.
UniqueFd wait_for_turn()
{
    char dir[kUserDirSize], path[kPathSize];
    if (ensure_user_dir(dir) != 0 || !fits_path(path, dir, "library.lock"))
        return {};
    UniqueFd lock(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || stop_signalled)
        return {};
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR || stop_signalled)
            return {};
    }
    return lock;
}

RefreshResult result_of(int status)
{
    switch (status) {
    case kScanFinished: return RefreshResult::finished;
    case kScanTimedOut: return RefreshResult::timed_out;
    default: return RefreshResult::failed;
    }
}

// Waits for its turn and runs the scanner, recording the refresh as it
// starts; the monitor's status.
int run_refresh(int log_fd, RefreshRecord& record)
{
    UniqueFd turn = wait_for_turn();
    if (!turn)
        return kScanFailed;
    record.started = std::time(nullptr);
    write_refresh_record(record);
    pid_t scanner = start_scanner();
    return scanner < 0 ? kScanFailed : watch_scanner(scanner, log_fd, kScanLimitMs);
}

// The closing line goes after whatever the scanner wrote: the log's file
// offset is shared with the scanner's output. Then the record tells the
// end, so that whoever reads it finds the log complete.
[[noreturn]] void finish_refresh(int log_fd, RefreshRecord& record, int status)
{
    char line[128];
    int length = 0;
    if (record.kind == RefreshKind::automatic)
        length = std::snprintf(line, sizeof line, text::kAutoRefreshFinished, record.changes, status);
    else if (record.kind == RefreshKind::exit)
        length = std::snprintf(line, sizeof line, text::kExitRefreshFinished, status);
    if (length > 0)
        write_all(log_fd, line, static_cast<std::size_t>(length));
    if (record.started != 0) {
        record.ended = std::time(nullptr);
        record.result = result_of(status);
        write_refresh_record(record);
    }
    ::_exit(status);
}

[[noreturn]] void run_app_monitor(int log_fd, pid_t application)
{
    RefreshRecord record{RefreshKind::app, 0, 0, 0, RefreshResult::running};
    catch_stop_signals();
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != application)
        ::_exit(kScanFailed);
    // Only the log lives on here: not InkView's descriptors, not the
    // update lock.
    if (detach_stdio(log_fd) != 0)
        ::_exit(kScanFailed);
    finish_refresh(log_fd, record, run_refresh(log_fd, record));
}

[[noreturn]] void run_exit_monitor(int log_fd)
{
    RefreshRecord record{RefreshKind::exit, 0, 0, 0, RefreshResult::running};
    if (::setsid() < 0)
        ::_exit(kScanFailed);
    pid_t monitor = ::fork();
    if (monitor != 0)
        ::_exit(monitor > 0 ? 0 : kScanFailed);
    if (detach_stdio(log_fd) != 0)
        finish_refresh(log_fd, record, kScanFailed);
    catch_stop_signals();
    ::setpgid(0, 0);
    finish_refresh(log_fd, record, run_refresh(log_fd, record));
}

// The owner keeps its stop and child signals blocked to wait for them as
// events; the monitor and its scanner must receive them.
[[noreturn]] void run_automatic_monitor(int log_fd, std::uint32_t changes)
{
    RefreshRecord record{RefreshKind::automatic, changes, 0, 0, RefreshResult::running};
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    // Its own session: neither a stop of the owner's services nor a Ctrl-C
    // at serve's terminal reaches it.
    if (::setsid() < 0 || detach_stdio(log_fd) != 0)
        finish_refresh(log_fd, record, kScanFailed);
    catch_stop_signals();
    finish_refresh(log_fd, record, run_refresh(log_fd, record));
}

}  // namespace

bool scan_log_finished(int log_fd, ScanLogWatch& watch)
{
    char buffer[kReadSize + 1];
    for (int read = 0; read < kReadsPerTurn; ++read) {
        std::memcpy(buffer, watch.carry, watch.carried);
        ssize_t got = ::pread(log_fd, buffer + watch.carried, kReadSize - watch.carried, watch.offset);
        if (got <= 0)
            return false;
        watch.offset += got;
        std::size_t total = watch.carried + static_cast<std::size_t>(got);
        if (::memmem(buffer, total, kCompletion, kCompletionLength) != nullptr)
            return true;
        watch.carried = total < sizeof watch.carry ? total : sizeof watch.carry;
        std::memcpy(watch.carry, buffer + total - watch.carried, watch.carried);
    }
    return false;
}

int watch_scanner(pid_t scanner, int log_fd, std::int64_t limit_ms)
{
    const std::int64_t deadline = monotonic_ms() + limit_ms;
    if (stop_signalled) {
        stop_scanner(scanner);
        return kScanFailed;
    }
    ScanLogWatch watch;
    for (;;) {
        int status = 0;
        pid_t ended = ::waitpid(scanner, &status, WNOHANG);
        if (ended == scanner)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kScanFinished : kScanFailed;
        if (ended < 0 && errno != EINTR)
            return kScanFailed;
        if (scan_log_finished(log_fd, watch)) {
            stop_scanner(scanner);
            return kScanFinished;
        }
        if (monotonic_ms() >= deadline) {
            stop_scanner(scanner);
            return kScanTimedOut;
        }
        pause_ms(kTurnMs);
        if (stop_signalled) {
            stop_scanner(scanner);
            return kScanFailed;
        }
    }
}

void stop_scanner(pid_t scanner)
{
    signal_scanner(scanner, SIGTERM);
    for (int check = 0; check < kTermChecks; ++check) {
        pid_t ended = ::waitpid(scanner, nullptr, WNOHANG);
        if (ended == scanner || (ended < 0 && errno == ECHILD))
            return;
        pause_ms(kTurnMs);
    }
    signal_scanner(scanner, SIGKILL);
    while (::waitpid(scanner, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void run_scan_monitor(int log_fd, pid_t parent, RefreshKind kind, std::uint32_t changes)
{
    switch (kind) {
    case RefreshKind::exit: run_exit_monitor(log_fd);
    case RefreshKind::automatic: run_automatic_monitor(log_fd, changes);
    case RefreshKind::app: break;
    }
    run_app_monitor(log_fd, parent);
}

}  // namespace qg
