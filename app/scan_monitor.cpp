/*
 * Runs the library scanner under a monitor process and turns its outcome into that process's exit
 * status. Both modes point the monitor's output at the log, fork the scanner into its own process
 * group and poll it in watch_scanner. The log is thus both where the scanner writes and where the
 * monitor looks for completion. Stop signals are caught before the scanner is forked, because the
 * watch loop learns of them only through stop_signalled.
 */
#include "scan_monitor.hpp"

#include "control/client.hpp"
#include "foundation/clock.hpp"
#include "foundation/files.hpp"
#include "foundation/process.hpp"
#include "foundation/stop_signal.hpp"
#include "messages.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr char kCompletion[] = "Scan finished";
constexpr std::size_t kCompletionLength = sizeof kCompletion - 1;
// A match split between two reads leaves at most 12 of its 13 bytes in the first one, so 12
// carried bytes are enough. Changing the completion text means resizing carry too.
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
    // The fork inherits the monitor's handling of these signals. With the default action back, a
    // stop signal that arrives before the exec ends this child.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::signal(sig, SIG_DFL);
    ::setpgid(0, 0);
    // The death signal covers only a parent that dies after this call. Comparing the parent with
    // the pid taken before the fork catches a monitor that was already gone.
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
    // Parent and child both set the group, so it exists whichever of them runs first.
    if (scanner > 0)
        ::setpgid(scanner, scanner);
    return scanner;
}

// The closing line goes after whatever the scanner wrote: the log's file
// offset is shared with the scanner's output.
[[noreturn]] void finish_exit_refresh(int log_fd, int status)
{
    char line[64];
    int length = std::snprintf(line, sizeof line, text::kExitRefreshFinished, status);
    if (length > 0)
        write_all(log_fd, line, static_cast<std::size_t>(length));
    ::_exit(status);
}

[[noreturn]] void run_normal_monitor(int log_fd, pid_t application)
{
    catch_stop_signals();
    ::setpgid(0, 0);
    // When the application dies, the monitor gets SIGTERM, and watch_scanner then stops the
    // scanner before the monitor exits.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != application)
        ::_exit(kScanFailed);
    // Only the log lives on here: not InkView's descriptors, not the
    // update lock.
    if (detach_stdio(log_fd) != 0)
        ::_exit(kScanFailed);
    pid_t scanner = start_scanner();
    if (scanner < 0)
        ::_exit(kScanFailed);
    ::_exit(watch_scanner(scanner, log_fd, kScanLimitMs));
}

[[noreturn]] void run_exit_monitor(int log_fd)
{
    if (::setsid() < 0)
        ::_exit(kScanFailed);
    pid_t monitor = ::fork();
    // The process that called setsid ends here, with 0 once the fork worked, so whoever waits for
    // it is not held up by the scan. The child carries on as the monitor.
    if (monitor != 0)
        ::_exit(monitor > 0 ? 0 : kScanFailed);
    if (detach_stdio(log_fd) != 0)
        finish_exit_refresh(log_fd, kScanFailed);
    catch_stop_signals();
    ::setpgid(0, 0);
    pid_t scanner = start_scanner();
    if (scanner < 0)
        finish_exit_refresh(log_fd, kScanFailed);
    finish_exit_refresh(log_fd, watch_scanner(scanner, log_fd, kScanLimitMs));
}

}  // namespace

bool scan_log_finished(int log_fd, ScanLogWatch& watch)
{
    char buffer[kReadSize + 1];
    for (int read = 0; read < kReadsPerTurn; ++read) {
        std::memcpy(buffer, watch.carry, watch.carried);
        // New bytes land behind the carried ones, and the read shrinks by as much to stay within
        // the buffer: with 12 carried, at most 4083 bytes are read.
        ssize_t got = ::pread(log_fd, buffer + watch.carried, kReadSize - watch.carried, watch.offset);
        if (got <= 0)
            return false;
        watch.offset += got;
        std::size_t total = watch.carried + static_cast<std::size_t>(got);
        if (::memmem(buffer, total, kCompletion, kCompletionLength) != nullptr)
            return true;
        // Keeps the last 12 bytes, or everything while fewer have been read. If one read ends in
        // "Scan fin" and the next starts with "ished", the search sees the whole text.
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
        // Checked before the log: a scanner found to have ended by a signal or with a nonzero
        // status counts as failed, whatever it logged.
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
    // SIGKILL cannot be caught, so this blocking wait collects the scanner; only an interrupted
    // wait is repeated.
    while (::waitpid(scanner, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void run_scan_monitor(int log_fd, pid_t application, bool exit_mode)
{
    if (exit_mode)
        run_exit_monitor(log_fd);
    run_normal_monitor(log_fd, application);
}

}  // namespace qg
