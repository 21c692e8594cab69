// The background controller as the programs meet it: quillgate in a
// temporary install root, stand-in servers on loopback ports, the real
// per-user socket and log.
#include "control/client.hpp"
#include "control/protocol.hpp"
#include "control_support.hpp"
#include "foundation/report.hpp"
#include "support/net.hpp"
#include "support/quillgate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using ctltest::alive;
using ctltest::controllers_of;
using ctltest::log_path;
using ctltest::processes_under;
using ctltest::ServiceRoot;
using ctltest::socket_path;
using ctltest::status_of;
using qgtest::Child;
using qgtest::eventually;
using qgtest::exists;
using qgtest::quillgate;

namespace {

const std::string kUnreachableLine = "quillgate: cannot reach background controller; see /tmp/quillgate-" +
                                     std::to_string(::geteuid()) + "/controller.log\n";

// A missing file counts as empty, so an offset taken before the first log exists is 0 and
// log_since returns the whole log.
long size_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Text appended to the controller log since offset.
std::string log_since(long offset) { return qgtest::read_file(log_path()).substr(static_cast<size_t>(offset)); }

// A connected socket to the controller, or -1.
int connect_raw()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy is unchecked but bounded by how the path is built: 15 characters of prefix, at most
    // 10 digits of user id and 13 for "/control.sock" make 38, well within sun_path.
    std::strcpy(address.sun_path, socket_path().c_str());
    // Longer than the 11 seconds SilentPeerIsDroppedAfterTheTimeout allows the controller, so a
    // controller that does not hang up shows as a failed recv instead of blocking the test.
    timeval timeout = {15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends bytes as they are and returns everything the controller sent back
// before it closed the connection.
std::string raw_exchange(const void* data, size_t length)
{
    // The write side is shut down after sending, so a controller waiting for the rest of a short
    // request meets end of file. An empty result means that no bytes came back, which covers a
    // receive error or timeout as well as a plain close.
    int fd = connect_raw();
    EXPECT_GE(fd, 0);
    ::send(fd, data, length, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return answer;
}

// Takes a plain number rather than the enum so that tests can send operations that do not exist.
qg::ControlRequest request_for(const ServiceRoot& root, std::uint32_t code)
{
    qg::ControlRequest request;
    // The whole object goes over the socket as raw bytes, so unused fields and the tail of root
    // are zeroed first.
    std::memset(&request, 0, sizeof request);
    request.magic = qg::kControlMagic;
    request.operation = static_cast<qg::ControlOperation>(code);
    std::snprintf(request.root, sizeof request.root, "%s", root.path().c_str());
    return request;
}

// The services' processes: everything under the root's bin/ but the controller.
std::vector<pid_t> service_processes(const ServiceRoot& root, pid_t controller)
{
    std::vector<pid_t> found;
    for (pid_t pid : processes_under(root))
        if (pid != controller)
            found.push_back(pid);
    return found;
}

// Each test has its own install root, but the socket and log belong to the user and are shared. A
// test therefore has to begin without a socket and end without processes, or the next one would
// talk to the wrong controller.
class Controller : public testing::Test {
protected:
    // start_by_hand takes the existence of this path as the sign that the controller is up. A file
    // left from an earlier run would end that wait too soon.
    void SetUp() override { ::unlink(socket_path().c_str()); }
    void TearDown() override
    {
        // Runs before the unlink because a live controller still needs its socket, and while root
        // still exists, since members are destroyed after TearDown.
        ctltest::end_everything(root);
        ::unlink(socket_path().c_str());
    }

    // Starts the controller by hand and waits until it listens.
    std::unique_ptr<Child> start_by_hand()
    {
        // This controller is a child of the test, so its exit status and its output can be
        // collected. One that is spawned by a client is detached and can only be watched through
        // /proc and the log.
        auto child = std::make_unique<Child>(ctltest::controller_command(root));
        EXPECT_TRUE(eventually([] { return exists(socket_path()); }, 5s));
        return child;
    }

    // Every process of the root has ended.
    void expect_nothing_left()
    {
        EXPECT_TRUE(eventually([&] { return processes_under(root).empty(); }, 5s));
        EXPECT_FALSE(qgtest::port_open(root.ssh_port));
        EXPECT_FALSE(qgtest::port_open(root.ftp_port));
    }

    ServiceRoot root;
};

TEST_F(Controller, WithoutControllerStatusAndStopReportNothingRunning)
{
    auto status = quillgate(root, {"background-status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "ssh=0 ftp=0 web=0 owner=0 runtime=\n");
    EXPECT_EQ(status.err, "");
    // Stopping what does not run succeeds silently. The checks after the loop make sure that
    // neither command spawned a controller just to ask it.
    for (const char* which : {"ssh", "ftp", "both"}) {
        auto stop = quillgate(root, {"background-stop", which});
        EXPECT_EQ(stop.status, 0) << which;
        EXPECT_EQ(stop.out + stop.err, "") << which;
    }
    EXPECT_TRUE(processes_under(root).empty());
    EXPECT_FALSE(exists(socket_path()));
}

TEST_F(Controller, StartSpawnsOneDetachedControllerWhoseAnswerReplacesTheSettings)
{
    // The log is appended to and shared between tests, so only the text after this offset belongs
    // to this start.
    long log_before = size_of(log_path());

    qg::Settings settings;
    ASSERT_EQ(qg::load_settings(settings, root.path().c_str()), 0);
    qg::Session session{};
    std::string executable = root.path("bin/quillgate");
    // What the caller blocks or ignores stays with the caller.
    sigset_t blocked, previous;
    // Blocked signals and ignored signals both survive fork and exec. SIGTERM is blocked and
    // SIGUSR1 ignored on purpose, so that the masks read from /proc further down show whether the
    // controller cleared what it inherited.
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    auto previous_usr1 = std::signal(SIGUSR1, SIG_IGN);
    int started = qg::controller_start(settings, session, "ssh", executable.c_str());
    // Both are restored before the assertion, because a failed ASSERT returns from the test at
    // once and would leave them changed for the tests that follow.
    std::signal(SIGUSR1, previous_usr1);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(started, 0) << qg::last_error;

    auto controllers = controllers_of(root);
    ASSERT_EQ(controllers.size(), 1u);
    pid_t controller = controllers[0];
    EXPECT_EQ(session.owner_pid, controller);
    EXPECT_NE(session.ssh_pid, 0);
    EXPECT_EQ(session.ftp_pid, 0);
    // The caller holds no session lock. The lock file is among the controller's own descriptors,
    // checked below.
    EXPECT_EQ(session.lock_fd, -1);
    EXPECT_EQ(std::string(settings.runtime_dir).rfind(ctltest::user_dir() + "/session.", 0), 0u)
        << settings.runtime_dir;
    EXPECT_EQ(ctltest::children_of(controller), std::vector<pid_t>{session.ssh_pid});
    EXPECT_TRUE(qgtest::port_open(root.ssh_port));

    // Detached: a session of its own, /dev/null in, the log out, and
    // otherwise only its lock, its listening socket and the signals it
    // sleeps on.
    EXPECT_NE(ctltest::session_of(controller), ::getsid(0));
    // The connection it answered may still be closing.
    std::vector<std::pair<int, std::string>> fds;
    // Six are the three standard streams, the lock, the signalfd and the listening socket. A
    // connection that is still closing would make seven for a moment, hence the polling; the
    // assertion below reports the list if it does not settle.
    eventually([&] { return (fds = qgtest::descriptors_of(controller)).size() == 6; }, 2s);
    std::string listing;
    for (const auto& [fd, target] : fds)
        listing += std::to_string(fd) + " " + target + "\n";
    ASSERT_EQ(fds.size(), 6u) << listing;
    EXPECT_EQ(fds[0], (std::pair<int, std::string>{0, "/dev/null"}));
    EXPECT_EQ(fds[1], (std::pair<int, std::string>{1, log_path()}));
    EXPECT_EQ(fds[2], (std::pair<int, std::string>{2, log_path()}));
    std::vector<std::string> others = {fds[3].second, fds[4].second, fds[5].second};
    // The last three may have been opened in a different order, so they are compared sorted: "/"
    // comes before "a" and "a" before "s", which gives the lock, the signalfd and the socket.
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others[0], ctltest::user_dir() + "/lock");
    EXPECT_EQ(others[1], "anon_inode:[signalfd]");
    EXPECT_EQ(others[2].rfind("socket:", 0), 0u) << others[2];

    // Blocked are only the signals it takes from its signalfd: SIGHUP,
    // SIGINT, SIGTERM and SIGCHLD.
    std::string proc_status = qgtest::read_file("/proc/" + std::to_string(controller) + "/status");
    // Signal n is bit n-1 of the mask: SIGHUP (1) gives 0x1, SIGINT (2) 0x2, SIGTERM (15) 0x4000
    // and SIGCHLD (17) 0x10000, together 0x14003. One more inherited signal would change the
    // number.
    EXPECT_NE(proc_status.find("SigBlk:\t0000000000014003\n"), std::string::npos) << proc_status;
    EXPECT_NE(proc_status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << proc_status;

    // A match at position 0 is required, so the listening line must be the first thing this start
    // wrote to the log.
    EXPECT_EQ(log_since(log_before).rfind("ssh listening on 127.0.0.1:" + std::to_string(root.ssh_port) + "; log " +
                                              settings.runtime_dir + "/ssh.log\n",
                                          0),
              0u)
        << log_since(log_before);

    // The command line shows the same view and reaches the same controller.
    auto start = quillgate(root, {"background-start", "ftp"});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out + start.err, "");
    auto status = status_of(root);
    EXPECT_EQ(status.ssh, session.ssh_pid);
    EXPECT_GT(status.ftp, 0);
    EXPECT_EQ(status.owner, controller);
    EXPECT_EQ(status.runtime, settings.runtime_dir);
    EXPECT_EQ(controllers_of(root).size(), 1u);

    ::kill(controller, SIGTERM);
    expect_nothing_left();
    EXPECT_FALSE(exists(socket_path()));
}

// A caller that ignores SIGCHLD has its children reaped by the kernel, so
// the spawn could not wait for the child that detaches the controller.
TEST_F(Controller, CallerThatIgnoresChildSignalsStartsItAndKeepsItsChoice)
{
    qg::Settings settings;
    ASSERT_EQ(qg::load_settings(settings, root.path().c_str()), 0);
    qg::Session session{};
    std::string executable = root.path("bin/quillgate");
    auto previous = std::signal(SIGCHLD, SIG_IGN);
    int started = qg::controller_start(settings, session, "ssh", executable.c_str());
    // std::signal returns the handler it replaces, so this one call restores the old choice and
    // also reads what controller_start left behind.
    auto after = std::signal(SIGCHLD, previous);
    EXPECT_EQ(started, 0) << qg::last_error;
    EXPECT_EQ(after, SIG_IGN);
    EXPECT_EQ(controllers_of(root).size(), 1u);
    EXPECT_NE(session.ssh_pid, 0);
}

TEST_F(Controller, UnaskedControllerAnswersButEndsAfterItsGracePeriod)
{
    // Taken before the controller is spawned, so the measured lifetime includes its startup. The
    // exchanges up to the last status query have to fit into the grace period.
    auto started = std::chrono::steady_clock::now();
    auto controller = start_by_hand();

    auto status = status_of(root);
    EXPECT_EQ(status.owner, controller->pid());
    EXPECT_EQ(status.ssh, 0);
    EXPECT_EQ(status.runtime.rfind(ctltest::user_dir() + "/session.", 0), 0u);

    // Another installation is turned away and changes nothing.
    ServiceRoot other;
    // The other root reaches the same per-user socket, so its request arrives at this controller
    // and is refused by root.
    auto foreign = quillgate(other, {"background-start", "ssh"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "quillgate: background services belong to another Quillgate installation\n");
    EXPECT_TRUE(processes_under(other).empty());

    // Unknown operations get an answer; malformed requests get none.
    for (std::uint32_t code : {0u, 8u}) {
        auto request = request_for(root, code);
        std::string answer = raw_exchange(&request, sizeof request);
        ASSERT_EQ(answer.size(), sizeof(qg::ControlResponse)) << code;
        qg::ControlResponse response;
        // Copied out because the bytes of a string are not guaranteed to be aligned for the
        // struct.
        std::memcpy(&response, answer.data(), sizeof response);
        EXPECT_EQ(response.status, -1);
        EXPECT_EQ(response.owner_pid, controller->pid());
        EXPECT_STREQ(response.message, "unknown background controller operation");
        EXPECT_STREQ(response.settings.root, root.path().c_str());
    }
    auto good = request_for(root, 1);
    auto wrong_magic = good;
    wrong_magic.magic = 0x31474751;
    auto unterminated = good;
    // Fills the field to its last byte, so the root has no terminating NUL.
    std::memset(unterminated.root, 'x', sizeof unterminated.root);
    // Only the first 100 bytes are sent, a request that is cut off.
    EXPECT_EQ(raw_exchange(&good, 100), "");
    EXPECT_EQ(raw_exchange(&wrong_magic, sizeof wrong_magic), "");
    EXPECT_EQ(raw_exchange(&unterminated, sizeof unterminated), "");
    // The unaltered request is answered, so the three refusals above come from the changes made to
    // it and not from the request itself.
    EXPECT_EQ(raw_exchange(&good, sizeof good).size(), sizeof(qg::ControlResponse));

    // None of that committed it: a committed controller without services
    // ends as soon as it has answered, so it would not answer again.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(status_of(root).owner, controller->pid()) << since.count() << " ms after its start";
    EXPECT_FALSE(controller->exited());

    auto result = controller->wait(15s);
    auto lifetime = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 0);
    // The lower bound shows that the requests above did not end the controller early, and the
    // upper bound that they did not keep it alive.
    EXPECT_GE(lifetime, 4500ms);
    EXPECT_LE(lifetime, 10s);
    EXPECT_EQ(result.out, "");
    // Exact equality matters here: the foreign start and the two unknown operations leave one line
    // each, and the malformed requests leave none.
    EXPECT_EQ(result.err,
              "quillgate: background services belong to another Quillgate installation\n"
              "quillgate: unknown background controller operation\n"
              "quillgate: unknown background controller operation\n");
    EXPECT_FALSE(exists(socket_path()));
}

TEST_F(Controller, SigtermStopsBothServicesAndRemovesTheSocket)
{
    auto controller = start_by_hand();
    for (const char* service : {"ssh", "ftp"}) {
        auto start = quillgate(root, {"background-start", service});
        ASSERT_EQ(start.status, 0) << start.err;
    }
    // A second start is an error and not a silent success, and it must leave the running service
    // alone, as the status below confirms.
    auto again = quillgate(root, {"background-start", "ssh"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "quillgate: SSH already running\n");

    auto status = status_of(root);
    EXPECT_GT(status.ssh, 0);
    EXPECT_GT(status.ftp, 0);
    EXPECT_EQ(status.owner, controller->pid());
    EXPECT_TRUE(qgtest::port_open(root.ssh_port));
    EXPECT_TRUE(qgtest::port_open(root.ftp_port));
    // Two supervising children and two servers.
    EXPECT_EQ(service_processes(root, controller->pid()).size(), 4u);

    controller->signal(SIGTERM);
    auto result = controller->wait(10s);
    EXPECT_EQ(result.status, 0);
    // Started by hand, the controller writes to the pipes of the test, so the listening line is
    // looked for in its output and not in the log file.
    EXPECT_NE(result.out.find("ftp listening on 127.0.0.1:" + std::to_string(root.ftp_port)), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "quillgate: SSH already running\n");
    EXPECT_FALSE(exists(socket_path()));
    expect_nothing_left();
}

TEST_F(Controller, EndsAtTheNextTurnOnceItsLastServiceIsStopped)
{
    for (const char* service : {"ssh", "ftp"}) {
        auto start = quillgate(root, {"background-start", service});
        ASSERT_EQ(start.status, 0) << start.err;
    }
    auto controllers = controllers_of(root);
    ASSERT_EQ(controllers.size(), 1u);

    auto stop = quillgate(root, {"background-stop", "ssh"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    // Checked without waiting: the port has to be closed by the time the stop command returns.
    EXPECT_FALSE(qgtest::port_open(root.ssh_port));
    // Long enough for a controller that wrongly ends after its first stopped service to be gone
    // before the check.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(alive(controllers[0]));
    auto status = status_of(root);
    EXPECT_EQ(status.ssh, 0);
    EXPECT_GT(status.ftp, 0);

    stop = quillgate(root, {"background-stop", "ftp"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(eventually([&] { return !alive(controllers[0]); }, 3s));
    expect_nothing_left();
    EXPECT_FALSE(exists(socket_path()));
}

TEST_F(Controller, EndsWhenItsOnlyServiceDies)
{
    auto controller = start_by_hand();
    auto start = quillgate(root, {"background-start", "ssh"});
    ASSERT_EQ(start.status, 0) << start.err;
    auto status = status_of(root);
    // status.ssh is the supervising child and the server is its only child. Killing the server
    // tests that its death is passed up through the supervisor to the controller.
    auto servers = ctltest::children_of(static_cast<pid_t>(status.ssh));
    ASSERT_EQ(servers.size(), 1u);

    ::kill(servers[0], SIGKILL);
    auto result = controller->wait(10s);
    // The loss of a service is reported on stderr, yet the controller's own end counts as orderly.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "SSH listener exited\n");
    expect_nothing_left();
}

TEST_F(Controller, FailedStartIsAnsweredAndEndsTheController)
{
    ::unlink(root.path("state/password.hash").c_str());
    // The start spawns a controller, which then fails to open the verifier. The client must print
    // that reason and not the general line about an unreachable controller, and the controller has
    // no service left to stay for.
    auto start = quillgate(root, {"background-start", "ssh"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, "quillgate: open " + root.path("state/password.hash") + ": No such file or directory\n");
    EXPECT_TRUE(eventually([&] { return controllers_of(root).empty(); }, 3s));
    expect_nothing_left();
}

TEST_F(Controller, StatusRereadsTheSettingsButRunningServicesKeepTheirs)
{
    auto start = quillgate(root, {"background-start", "ssh"});
    ASSERT_EQ(start.status, 0) << start.err;

    unsigned new_ssh = qgtest::free_port();
    unsigned new_ftp = qgtest::free_port();
    // Rewrites the file while SSH runs on the old port and FTP is stopped.
    root.configure("ssh_port=" + std::to_string(new_ssh) + "\nftp_port=" + std::to_string(new_ftp) + "\n");
    qg::Settings settings;
    ASSERT_EQ(qg::load_settings(settings, root.path().c_str()), 0);
    qg::Session session{};
    ASSERT_EQ(qg::controller_status(settings, session), 0) << qg::last_error;
    // The answer mixes both sources: the port SSH really listens on and the new port for FTP,
    // which would use it at its next start.
    EXPECT_EQ(settings.ssh_port, root.ssh_port);
    EXPECT_EQ(settings.ftp_port, new_ftp);

    // Passive range upside down: the controller refuses it and keeps what it had.
    root.configure("pasv_min=" + std::to_string(root.pasv_min + 1) + "\npasv_max=" + std::to_string(root.pasv_min) +
                   "\n");
    // This call runs inside the test process, so its message goes to the test's own stderr and has
    // to be captured there.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::controller_status(settings, session), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: service and passive ports must not overlap\n");
    // The failed call must leave the caller's settings as the last good answer filled them, here
    // with the new FTP port and the old passive range.
    EXPECT_EQ(settings.ftp_port, new_ftp);
    EXPECT_EQ(settings.pasv_min, root.pasv_min);
    EXPECT_NE(session.ssh_pid, 0);

    auto status = quillgate(root, {"background-status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, "quillgate: service and passive ports must not overlap\n");
}

TEST_F(Controller, ForegroundServeKeepsTheControllerFromStarting)
{
    Child serve({root.path("bin/quillgate"), "--root", root.path(), "serve", "ssh"});
    // Waiting for the port makes sure that the foreground server owns the session before the
    // background start tries to take it.
    ASSERT_TRUE(eventually([&] { return qgtest::port_open(root.ssh_port); }, 5s)) << serve.err();
    long log_before = size_of(log_path());

    auto start = quillgate(root, {"background-start", "ftp"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, kUnreachableLine);
    // The client learns only that no controller answered. The reason is in the log, which the
    // client's message points to, and this line must be all that was added.
    EXPECT_EQ(log_since(log_before), "quillgate: another Quillgate session is running\n");
    EXPECT_TRUE(controllers_of(root).empty());
    EXPECT_FALSE(qgtest::port_open(root.ftp_port));

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(10s).status, 0);
}

TEST_F(Controller, ClientsRacingToSpawnEndWithOneController)
{
    // Both clients run at once and neither finds a controller, so both may spawn one. Each start
    // must still succeed, with both services ending up under the same owner.
    Child ssh({root.path("bin/quillgate"), "--root", root.path(), "background-start", "ssh"});
    Child ftp({root.path("bin/quillgate"), "--root", root.path(), "background-start", "ftp"});
    auto ssh_result = ssh.wait(15s);
    auto ftp_result = ftp.wait(15s);
    EXPECT_EQ(ssh_result.status, 0) << ssh_result.err;
    EXPECT_EQ(ftp_result.status, 0) << ftp_result.err;

    auto controllers = controllers_of(root);
    ASSERT_EQ(controllers.size(), 1u);
    auto status = status_of(root);
    EXPECT_EQ(status.owner, controllers[0]);
    EXPECT_GT(status.ssh, 0);
    EXPECT_GT(status.ftp, 0);
}

TEST_F(Controller, SilentPeerIsDroppedAfterTheTimeout)
{
    auto controller = start_by_hand();
    // A running service keeps the controller alive. Without it the grace period could end the
    // controller first, and the closed connection would prove nothing about the timeout.
    auto start = quillgate(root, {"background-start", "ssh"});
    ASSERT_EQ(start.status, 0) << start.err;

    int silent = connect_raw();
    ASSERT_GE(silent, 0);
    auto connected = std::chrono::steady_clock::now();
    char byte;
    // Zero is end of file, sent by the controller. A result of -1 would mean that the receive
    // timeout of connect_raw ran out instead.
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // closed without an answer
    auto waited = std::chrono::steady_clock::now() - connected;
    ::close(silent);
    EXPECT_GE(waited, 6500ms);
    EXPECT_LE(waited, 11s);

    // The silent peer costs only its own connection: the same controller still answers and SSH is
    // still running.
    auto status = status_of(root);
    EXPECT_EQ(status.owner, controller->pid());
    EXPECT_GT(status.ssh, 0);
}

TEST_F(Controller, RegularFileInPlaceOfTheSocketIsLeftAlone)
{
    // The controller may replace a leftover socket but not some other file. It has to give up with
    // status 1 and leave the content as it was.
    qgtest::write_file(socket_path(), "not a socket\n");
    auto controller = quillgate(root, {"background-controller"});
    EXPECT_EQ(controller.status, 1);
    EXPECT_EQ(controller.out + controller.err, "");
    EXPECT_EQ(qgtest::read_file(socket_path()), "not a socket\n");

    auto status = quillgate(root, {"background-status"});
    EXPECT_EQ(status.status, 1);
    // The client refuses the path as well. It prints the specific reason first and then the
    // general line.
    EXPECT_EQ(status.err, "quillgate: background controller socket must be owned and private\n" + kUnreachableLine);
}

}  // namespace
