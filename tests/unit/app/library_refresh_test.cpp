// The scan monitor's parts, run on stand-in scanners: watching the log,
// stopping the scanner with its children, the time limit, and what the
// application makes of the monitor's status.
#include "library_refresh.hpp"
#include "library/scan_monitor.hpp"

#include "foundation/report.hpp"
#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ScanLog : public testing::Test {
protected:
    void SetUp() override
    {
        // With O_APPEND each write lands at the end of the file wherever the position stands.
        // After a truncation to nothing the next write therefore starts at byte 0.
        fd_ = ::open(dir_.path("scan.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { ::close(fd_); }
    void append(const std::string& text)
    {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    qgtest::TempDir dir_;
    int fd_ = -1;
};

TEST_F(ScanLog, FindsTheCompletionSplitAcrossTurnsOfTheWatch)
{
    // The same watch is handed to every turn, and the text comes in three pieces, so no single
    // append holds it whole.
    qg::ScanLogWatch watch;
    append("Found 2 books\nScan fin");
    EXPECT_FALSE(qg::scan_log_finished(fd_, watch));
    append("is");
    EXPECT_FALSE(qg::scan_log_finished(fd_, watch));
    append("hed\n");
    EXPECT_TRUE(qg::scan_log_finished(fd_, watch));
    // The scanner's writes go on where they were.
    EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), 28);
}

TEST_F(ScanLog, FindsTheCompletionSplitBetweenTwoReadsOfOneTurn)
{
    // The text starts at byte 4090, so a read of 4096 bytes ends after "Scan f" and the rest comes
    // with the next read.
    append(std::string(4090, '.') + "Scan finished\n");
    qg::ScanLogWatch watch;
    EXPECT_TRUE(qg::scan_log_finished(fd_, watch));
}

TEST_F(ScanLog, NeedsTheWholeText)
{
    // One near miss lacks the last letter, the other has a line break where the space belongs.
    append("Scan finishe\nScan\nfinished\n");
    qg::ScanLogWatch watch;
    EXPECT_FALSE(qg::scan_log_finished(fd_, watch));
}

// Tells whether a process has ended. A missing stat file leaves the text empty and counts as gone,
// and so does a zombie, which has ended but waits for its parent to collect it. The state letter
// comes two characters after the closing bracket of the name; the search runs from the end because
// the name may contain brackets itself.
bool gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

enum class Behaviour { exit_zero, exit_three, finish_and_linger, hang_with_child };

// A stand-in scanner in a process group of its own, as the monitor starts
// one, writing to fd.
pid_t start_stand_in(Behaviour behaviour, int fd, const std::string& child_pid_file)
{
    // Parent and child both set the process group, since either may run first after the fork. That
    // way the group exists before the caller gets the pid.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        switch (behaviour) {
        case Behaviour::exit_zero: ::_exit(0);
        case Behaviour::exit_three: ::_exit(3);
        case Behaviour::finish_and_linger:
            ::signal(SIGTERM, SIG_IGN);
            if (::write(fd, "Scan finished\n", 14) != 14)
                ::_exit(9);
            break;
        // The child inherits the process group, so a signal to the group reaches it where one to
        // the scanner alone would not. Its pid goes to a file because the test is not its parent
        // and has no other way to learn it.
        case Behaviour::hang_with_child: {
            pid_t child = ::fork();
            if (child == 0) {
                for (;;)
                    ::pause();
            }
            std::string text = std::to_string(child);
            int out = ::open(child_pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                ::_exit(9);
            ::close(out);
            break;
        }
        }
        for (;;)
            ::pause();
    }
    ::setpgid(pid, pid);
    return pid;
}

TEST_F(ScanLog, WatchEndsWithTheScannerOrItsCompletionOrTheLimit)
{
    struct Case {
        Behaviour behaviour;
        int status;
    };
    for (Case c : {Case{Behaviour::exit_zero, qg::kScanFinished}, Case{Behaviour::exit_three, qg::kScanFailed},
                   Case{Behaviour::finish_and_linger, qg::kScanFinished},
                   Case{Behaviour::hang_with_child, qg::kScanTimedOut}}) {
        std::string child_file = dir_.path("child.pid");
        ::unlink(child_file.c_str());
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        pid_t scanner = start_stand_in(c.behaviour, fd_, child_file);
        if (c.behaviour == Behaviour::hang_with_child) {
            ASSERT_TRUE(qgtest::eventually([&] { return !qgtest::read_file(child_file).empty(); }));
        }
        EXPECT_EQ(qg::watch_scanner(scanner, fd_, 300), c.status) << static_cast<int>(c.behaviour);
        // Nothing is left to reap, and the scanner's own child ended with it.
        EXPECT_EQ(::waitpid(scanner, nullptr, WNOHANG), -1);
        if (c.behaviour == Behaviour::hang_with_child) {
            pid_t child = static_cast<pid_t>(std::stol(qgtest::read_file(child_file)));
            // Another process has to collect the orphan, so its end may take a moment to show.
            EXPECT_TRUE(qgtest::eventually([&] { return gone(child); })) << child;
        }
    }
}

class RefreshStatus : public testing::Test {
protected:
    // A monitor stand-in that ends as told.
    void end_monitor(int code, int sig = 0)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            // A signal gives the wait status of a monitor that was killed, which has no exit code
            // at all.
            if (sig != 0)
                ::raise(sig);
            ::_exit(code);
        }
        state_.library_refresh_pid = pid;
    }
    // Zero means the monitor is still running, so this asks again until there is a result. The pid
    // must be cleared by then, or a later poll would ask for a process already collected.
    int poll()
    {
        int result = 0;
        EXPECT_TRUE(qgtest::eventually([&] { return (result = qg::poll_library_refresh(state_)) != 0; }));
        EXPECT_EQ(state_.library_refresh_pid, 0);
        return result;
    }

    qg::AppState state_{};
};

TEST_F(RefreshStatus, TellsFinishedFailedAndTimedOut)
{
    EXPECT_EQ(qg::poll_library_refresh(state_), 0);
    end_monitor(0);
    EXPECT_EQ(poll(), 1);
    end_monitor(124);
    EXPECT_EQ(poll(), -1);
    EXPECT_STREQ(qg::last_error, "Library refresh timed out; see library-scan.log.");
    for (int code : {1, 2, 127}) {
        // Every round expects the same message, so an old one left standing would hide a round
        // that set none.
        qg::last_error[0] = '\0';
        end_monitor(code);
        EXPECT_EQ(poll(), -1);
        EXPECT_STREQ(qg::last_error, "Library refresh failed; see library-scan.log.") << code;
    }
    qg::last_error[0] = '\0';
    end_monitor(0, SIGKILL);
    EXPECT_EQ(poll(), -1);
    EXPECT_STREQ(qg::last_error, "Library refresh failed; see library-scan.log.");
}

TEST_F(RefreshStatus, CancelEndsARunningMonitor)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    state_.library_refresh_pid = pid;
    qg::cancel_library_refresh(state_);
    EXPECT_EQ(state_.library_refresh_pid, 0);
    // -1 means there is no such child any more: the cancel has ended the process and collected it
    // as well.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(LibraryRefresh, NeedsTheFirmwaresScanner)
{
    // This machine has no /ebrmain: it is no reader.
    qgtest::TempDir dir;
    qg::AppState state{};
    // The root points into the temporary folder, where a scan log would show up. The last check
    // finds none, so the refusal comes before the log is created.
    std::snprintf(state.settings.root, sizeof state.settings.root, "%s", dir.path().c_str());
    EXPECT_EQ(qg::start_library_refresh(state, qg::RefreshMode::normal), -1);
    EXPECT_STREQ(qg::last_error, "Library scanner unavailable on this firmware.");
    EXPECT_EQ(state.library_refresh_pid, 0);
    EXPECT_FALSE(qgtest::exists(dir.path("library-scan.log")));
}

}  // namespace
