// Service control by word, on records that need no running process.
#include "foundation/report.hpp"
#include "services/services.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Call {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    int (*call)(qg::Session&);
    const char* message;  // nullptr: succeeds silently
};

class ServiceWord : public testing::TestWithParam<Call> {};

TEST_P(ServiceWord, AnswersWithoutTouchingAnything)
{
    // The zero pids mean that no service is running; a case that needs one sets the pid itself.
    qg::Session session{0, 0, 0, -1};
    testing::internal::CaptureStderr();
    int result = GetParam().call(session);
    std::string err = testing::internal::GetCapturedStderr();
    if (GetParam().message == nullptr) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, std::string("quillgate: ") + GetParam().message + "\n");
    }
}

qg::Settings& some_settings()
{
    // Zeroed settings are enough, because the start cases expect a refusal before a service is
    // launched.
    static qg::Settings settings{};
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceWord,
    testing::Values(
        Call{"StopUnknown", [](qg::Session& s) { return qg::stop_service(s, "all"); }, "unknown service: all"},
        Call{"StartUnknown", [](qg::Session& s) { return qg::start_service(some_settings(), s, "sftp"); },
             "unknown service: sftp"},
        Call{"StopStoppedSsh", [](qg::Session& s) { return qg::stop_service(s, "ssh"); }, nullptr},
        Call{"StopStoppedFtp", [](qg::Session& s) { return qg::stop_service(s, "ftp"); }, nullptr},
        Call{"SshAlreadyRunning",
             [](qg::Session& s) {
                 // No process is started for this case: the recorded pid is what makes
                 // start_service refuse.
                 s.ssh_pid = 12345;
                 return qg::start_service(some_settings(), s, "ssh");
             },
             "SSH already running"},
        Call{"FtpAlreadyRunning",
             [](qg::Session& s) {
                 s.ftp_pid = 12345;
                 return qg::start_service(some_settings(), s, "ftp");
             },
             "FTP already running"},
        // A pid that is not our child counts as ended.
        Call{"StopForeignPid",
             [](qg::Session& s) {
                 // Process 1 is never a child of the test, so waiting for it cannot succeed.
                 s.ssh_pid = 1;
                 int result = qg::stop_service(s, "ssh");
                 // Success also requires the pid to be cleared. The -2 matches neither 0 nor -1,
                 // so a stale pid fails the test even when stop_service returned 0.
                 return s.ssh_pid == 0 ? result : -2;
             },
             nullptr}),
    [](const testing::TestParamInfo<Call>& info) { return info.param.name; });

TEST(EndSession, WithoutSessionDirectoryOnlyClosesTheLock)
{
    qg::Settings settings{};
    // The duplicate gives the session a descriptor of its own to close, leaving the standard input
    // of the test process open. The zeroed settings supply the empty session directory.
    qg::Session session{0, 0, 0, ::dup(0)};
    qg::end_session(settings, session);
    EXPECT_EQ(session.lock_fd, -1);
}

}  // namespace
