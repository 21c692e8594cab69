// The control socket between accounts: only the superuser can set up a
// socket or a peer that belongs to somebody else.
#include "control/client.hpp"
#include "control/protocol.hpp"
#include "control/server.hpp"
#include "foundation/report.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ids that no account has; the client needs none.
constexpr uid_t kUser = 54400;
constexpr uid_t kOther = 54401;

const std::string kUserDir = "/tmp/quillgate-" + std::to_string(kUser);
const std::string kSocket = kUserDir + "/control.sock";
const std::string kUnreachable = "quillgate: cannot reach background controller; see " + kUserDir + "/controller.log\n";

struct Outcome {
    int status = -1;
    std::string err;
};

void become(uid_t uid)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        ::_exit(99);
}

// Runs body in a child as uid; its exit status and standard error.
Outcome run_as(uid_t uid, const std::function<int()>& body)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        become(uid);
        ::_exit(body());
    }
    ::close(pipe_fds[1]);
    Outcome outcome;
    char buffer[1024];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        outcome.err.append(buffer, static_cast<size_t>(got));
    ::close(pipe_fds[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return outcome;
}

qg::Settings settings_for(const char* root)
{
    qg::Settings settings;
    std::memset(&settings, 0, sizeof settings);
    std::strcpy(settings.root, root);
    return settings;
}

int status_request()
{
    qg::Settings settings = settings_for("/install/x");
    qg::Session session{};
    return qg::controller_status(settings, session) == 0 ? 0 : 1;
}

// A listening socket at the user's socket path, bound by the superuser.
int listening_socket(uid_t owner)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kSocket.c_str());
    ::unlink(kSocket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot bind " << kSocket;
    ::chmod(kSocket.c_str(), 0600);
    ::chown(kSocket.c_str(), owner, owner);
    return fd;
}

class ControlOwners : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
        std::filesystem::remove_all(kUserDir);
        ASSERT_EQ(::mkdir(kUserDir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(kUserDir.c_str(), kUser, kUser), 0);
    }
    void TearDown() override { std::filesystem::remove_all(kUserDir); }
};

TEST_F(ControlOwners, SocketOfAnotherUserIsRefusedByBothEnds)
{
    int fd = listening_socket(kOther);
    ::listen(fd, 4);

    auto client = run_as(kUser, status_request);
    EXPECT_EQ(client.status, 1);
    EXPECT_EQ(client.err, "quillgate: background controller socket must be owned and private\n" + kUnreachable);

    // A controller of the user leaves it where it is and gives up.
    auto controller = run_as(kUser, [] {
        qg::Settings settings = settings_for("/install/x");
        return qg::run_controller(settings);
    });
    EXPECT_EQ(controller.status, 1);
    EXPECT_EQ(controller.err, "");
    struct stat st;
    ASSERT_EQ(::lstat(kSocket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, kOther);
    ::close(fd);
}

TEST_F(ControlOwners, ListenerOfAnotherUserIsNotTheController)
{
    int fd = listening_socket(kUser);
    // The peer credentials a client sees are those of the process that listens.
    pid_t listener = ::fork();
    if (listener == 0) {
        become(kOther);
        ::listen(fd, 4);
        for (;;)
            ::pause();
    }
    ::close(fd);
    ASSERT_TRUE(qgtest::eventually([&] {
        auto client = run_as(kUser, status_request);
        return client.err != "";  // a refused connect would count as no controller
    }));
    auto client = run_as(kUser, status_request);
    EXPECT_EQ(client.status, 1);
    EXPECT_EQ(client.err, "quillgate: background controller has another owner\n" + kUnreachable);
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);
}

TEST_F(ControlOwners, ControllerIgnoresPeersOfOtherUsers)
{
    pid_t controller = ::fork();
    if (controller == 0) {
        become(kUser);
        qg::Settings settings = settings_for("/install/x");
        ::_exit(qg::run_controller(settings));
    }
    struct stat st;
    ASSERT_TRUE(qgtest::eventually([&] { return ::lstat(kSocket.c_str(), &st) == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The superuser may connect, but it is not the controller's user.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kSocket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    qg::ControlRequest request;
    std::memset(&request, 0, sizeof request);
    request.magic = qg::kControlMagic;
    request.operation = qg::ControlOperation::op_status;
    std::strcpy(request.root, "/install/x");
    ::send(fd, &request, sizeof request, MSG_NOSIGNAL);
    // Closed unanswered; the unread request may turn the close into a reset.
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);

    // It goes on serving its own user. The settings were never loaded from
    // a file, so this status request fails at the reload, with an answer.
    auto client = run_as(kUser, status_request);
    EXPECT_EQ(client.err.rfind("quillgate: root /install/x: ", 0), 0u) << client.err;

    ::kill(controller, SIGTERM);
    int raw = 0;
    ::waitpid(controller, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    EXPECT_NE(::access(kSocket.c_str(), F_OK), 0);
}

}  // namespace
