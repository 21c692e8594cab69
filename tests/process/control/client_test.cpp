// The client against stand-in controllers on the real socket path: what it
// sends, what it accepts, and what it refuses.
#include "control/client.hpp"
#include "control_support.hpp"
#include "foundation/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using ctltest::socket_path;

namespace {

// Calls the client functions in this process against a Unix stream socket that the tests bind
// themselves. FakeController accepts one connection on its own thread, reads the fixed-size
// request and passes it to a reply function, which usually sends a variation of answer_for. The
// ControlClient fixture holds the settings and session that an accepted answer overwrites, and
// expect_untouched checks that a refused one left them alone. All tests share one socket path and
// one log path, so leftovers would affect the next test; the fixture unlinks the socket before and
// after each one.
const std::string kUnreachable =
    "cannot reach background controller; see /tmp/quillgate-" + std::to_string(::geteuid()) + "/controller.log";

// Returns a descriptor that is bound but not yet listening; the caller closes it. The old path is
// unlinked first because bind fails when the name already exists. Closing the descriptor does not
// remove the file, which the stale socket test relies on.
int bound_socket()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ::unlink(address.sun_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot bind " << socket_path();
    return fd;
}

// A controller stand-in: listens on control.sock and serves one connection
// with the given reply, on a thread of its own.
class FakeController {
public:
    using Reply = std::function<void(int connection, const qg::ControlRequest& request)>;

    // The socket is bound, given its mode and listening before the thread starts, so a client may
    // connect as soon as the constructor returns and waits in the backlog until it is accepted.
    explicit FakeController(Reply reply, mode_t mode = 0600) : listener_(bound_socket())
    {
        ::chmod(socket_path().c_str(), mode);
        ::listen(listener_, 4);
        thread_ = std::thread([this, reply] {
            pollfd entry = {listener_, POLLIN, 0};
            // The limit of 15 seconds lets the thread end when the client never connects; without
            // it the join in finish would hang. received then stays zeroed.
            if (::poll(&entry, 1, 15000) != 1)
                return;
            int connection = ::accept(listener_, nullptr, nullptr);
            qg::ControlRequest request{};
            size_t got = 0;
            // A stream socket may deliver the request in pieces, so reading goes on until it is
            // whole or the peer stops. After an early end the remaining bytes stay zero.
            while (got < sizeof request) {
                ssize_t n = ::recv(connection, reinterpret_cast<char*>(&request) + got, sizeof request - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            // Written on the serving thread without a lock. The join in finish is what makes it
            // valid to read from the test's thread.
            received = request;
            reply(connection, request);
            ::close(connection);
        });
    }
    ~FakeController()
    {
        // The thread must be joined before its listener is closed, since it may still be in poll
        // or accept on it. A std::thread destroyed while joinable would also terminate the
        // program.
        finish();
        ::close(listener_);
        ::unlink(socket_path().c_str());
    }

    // Waits until the connection has been served; then received holds what
    // the client sent.
    void finish()
    {
        // Lets a test call finish itself and the destructor call it again.
        if (thread_.joinable())
            thread_.join();
    }

    qg::ControlRequest received{};

private:
    int listener_;
    std::thread thread_;
};

// MSG_NOSIGNAL keeps a client that has already hung up from killing the test program with SIGPIPE.
void send_bytes(int fd, const void* data, size_t length) { ::send(fd, data, length, MSG_NOSIGNAL); }

// The answer a controller of root would give.
qg::ControlResponse answer_for(const char* root)
{
    qg::ControlResponse response;
    // Zeroing gives status 0 and an empty message, which is a successful answer. It also fixes the
    // bytes behind each string's terminator, so whole settings can be compared with memcmp.
    std::memset(&response, 0, sizeof response);
    response.magic = qg::kControlMagic;
    // These ids, the port 3333 and the runtime directory all differ from the values in SetUp, so a
    // test can tell an answer's data from the caller's own.
    response.ssh_pid = 101;
    response.ftp_pid = 102;
    response.owner_pid = 100;
    std::strcpy(response.settings.root, root);
    std::strcpy(response.settings.runtime_dir, "/tmp/quillgate-x/session.controller");
    std::strcpy(response.settings.bind_address, "127.0.0.1");
    response.settings.ssh_port = 3333;
    return response;
}

class ControlClient : public testing::Test {
protected:
    void SetUp() override
    {
        ::unlink(socket_path().c_str());
        std::memset(&settings, 0, sizeof settings);
        std::strcpy(settings.root, "/install/a");
        std::strcpy(settings.runtime_dir, "/tmp/quillgate-x/session.old");
        settings.ssh_port = 2222;
        // Marker numbers, not live processes or an open descriptor. They only need to differ from
        // the 0 and -1 of an empty session and from the ids in answer_for.
        session = qg::Session{7, 8, 9, 10};
    }
    void TearDown() override { ::unlink(socket_path().c_str()); }

    // Runs one status request and keeps what it printed in err. GoogleTest allows one stderr
    // capture at a time, so this must not be called while a test is capturing by itself.
    int status()
    {
        testing::internal::CaptureStderr();
        int result = qg::controller_status(settings, session);
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    // Samples two fields of each record against SetUp; an accepted answer or an emptied session
    // would change them.
    void expect_untouched()
    {
        EXPECT_STREQ(settings.runtime_dir, "/tmp/quillgate-x/session.old");
        EXPECT_EQ(settings.ssh_port, 2222u);
        EXPECT_EQ(session.ssh_pid, 7);
        EXPECT_EQ(session.lock_fd, 10);
    }

    qg::Settings settings;
    qg::Session session;
    std::string err;
};

TEST_F(ControlClient, NoControllerMeansNothingRuns)
{
    // Zero-filled so that a log missing both before and after compares as size 0 with size 0.
    struct stat before{};
    bool had_log = ::stat(ctltest::log_path().c_str(), &before) == 0;
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(session.ssh_pid, 0);
    EXPECT_EQ(session.ftp_pid, 0);
    EXPECT_EQ(session.owner_pid, 0);
    EXPECT_EQ(session.lock_fd, -1);
    // Finding no controller clears the runtime directory but leaves configured values such as the
    // port in place.
    EXPECT_STREQ(settings.runtime_dir, "");
    EXPECT_EQ(settings.ssh_port, 2222u);

    // The status call above has already emptied the session, so it is refilled to let the first
    // stop show that it clears the fields itself.
    session = qg::Session{7, 8, 9, 10};
    for (const char* service : {"ssh", "ftp"}) {
        EXPECT_EQ(qg::controller_stop(settings, session, service), 0);
        EXPECT_EQ(session.ssh_pid, 0);
        EXPECT_EQ(session.lock_fd, -1);
    }
    // Nothing was started: no socket appeared and the log did not grow.
    struct stat after{};
    EXPECT_EQ(::stat(ctltest::log_path().c_str(), &after) == 0, had_log);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_NE(::access(socket_path().c_str(), F_OK), 0);
}

TEST_F(ControlClient, StaleSocketCountsAsNoController)
{
    // What a controller killed outright leaves behind.
    ::close(bound_socket());
    ::chmod(socket_path().c_str(), 0600);
    // The file passes the ownership and mode check, but nobody listens behind it, so connecting is
    // refused. That counts as nothing running and not as an error.
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(session.owner_pid, 0);
    EXPECT_STREQ(settings.runtime_dir, "");
}

// A controller with nothing left to run unlinks its socket and closes its
// listener; a request still in the backlog then finds nothing running,
// whichever way the connection ends.
TEST_F(ControlClient, RequestLeftInTheBacklogOfAnEndingControllerFindsNothingRuns)
{
    using Call = std::function<int(qg::Settings&, qg::Session&)>;
    const std::vector<Call> calls = {
        [](auto& s, auto& q) { return qg::controller_status(s, q); },
        [](auto& s, auto& q) { return qg::controller_stop(s, q, "ftp"); },
    };
    for (const auto& call : calls) {
        // GoogleTest runs SetUp once per test, so it is repeated by hand to restore the records
        // that the previous call emptied.
        SetUp();
        int listener = bound_socket();
        ::chmod(socket_path().c_str(), 0600);
        ::listen(listener, 4);
        // Never accepts. The poll wakes once the client is queued, so its connect has succeeded
        // before the listener goes away. The path is unlinked before the close, so it is already
        // gone when the connection breaks. The NoAnswer case differs: there the socket file is
        // still present and the same silence is a protocol failure.
        std::thread ending([listener] {
            pollfd entry = {listener, POLLIN, 0};
            ::poll(&entry, 1, 15000);
            ::unlink(socket_path().c_str());
            ::close(listener);
        });
        EXPECT_EQ(call(settings, session), 0) << qg::last_error;
        ending.join();
        EXPECT_EQ(session.ssh_pid, 0);
        EXPECT_EQ(session.ftp_pid, 0);
        EXPECT_EQ(session.owner_pid, 0);
        EXPECT_STREQ(settings.runtime_dir, "");
    }
}

TEST_F(ControlClient, SharedSocketOrRegularFileIsRefusedBeforeConnecting)
{
    // Two lines are printed, the specific cause and then the general message; last_error keeps
    // only the second.
    const std::string expected =
        "quillgate: background controller socket must be owned and private\nquillgate: " + kUnreachable + "\n";
    {
        // Nobody accepts on it: a refused socket is never connected to.
        int fd = bound_socket();
        ::listen(fd, 1);
        ::chmod(socket_path().c_str(), 0660);
        EXPECT_EQ(status(), -1);
        EXPECT_EQ(err, expected);
        pollfd entry = {fd, POLLIN, 0};
        // With a timeout of 0, a result of 0 means that no connection is waiting in the backlog.
        EXPECT_EQ(::poll(&entry, 1, 0), 0);
        ::close(fd);
    }
    qgtest::write_file(socket_path(), "");
    EXPECT_EQ(status(), -1);
    EXPECT_EQ(err, expected);
    EXPECT_STREQ(qg::last_error, kUnreachable.c_str());
    expect_untouched();
}

TEST_F(ControlClient, SendsOneWholeRequestPerOperation)
{
    using Call = std::function<int(qg::Settings&, qg::Session&)>;
    // The starts succeed although this program does not exist, because a controller already
    // answers and none has to be spawned.
    const char* exe = "/nonexistent/bin/quillgate";
    // The codes are written as plain numbers to pin the values sent over the socket. Reordering
    // the enumerators would fail here even though all code using their names still compiled.
    const std::vector<std::pair<Call, std::uint32_t>> cases = {
        {[](auto& s, auto& q) { return qg::controller_status(s, q); }, 1},
        {[&](auto& s, auto& q) { return qg::controller_start(s, q, "ssh", exe); }, 2},
        {[&](auto& s, auto& q) { return qg::controller_start(s, q, "ftp", exe); }, 3},
        {[](auto& s, auto& q) { return qg::controller_stop(s, q, "ssh"); }, 4},
        {[](auto& s, auto& q) { return qg::controller_stop(s, q, "ftp"); }, 5},
    };
    for (const auto& [call, code] : cases) {
        // Restores the root to /install/a, which the expected request contains, and gives the
        // records values that the answer must replace.
        SetUp();
        FakeController fake([](int fd, const qg::ControlRequest& request) {
            auto response = answer_for(request.root);
            send_bytes(fd, &response, sizeof response);
        });
        ASSERT_EQ(call(settings, session), 0) << qg::last_error;
        fake.finish();

        qg::ControlRequest expected;
        // The comparison below covers every byte, including those behind the end of root, so the
        // client has to send them zeroed too.
        std::memset(&expected, 0, sizeof expected);
        expected.magic = qg::kControlMagic;
        expected.operation = static_cast<qg::ControlOperation>(code);
        std::strcpy(expected.root, "/install/a");
        EXPECT_EQ(std::memcmp(&fake.received, &expected, sizeof expected), 0) << code;

        // The answer replaces the caller's view whole.
        auto answer = answer_for("/install/a");
        EXPECT_EQ(std::memcmp(&settings, &answer.settings, sizeof settings), 0);
        EXPECT_EQ(session.ssh_pid, 101);
        EXPECT_EQ(session.ftp_pid, 102);
        EXPECT_EQ(session.owner_pid, 100);
        // An answer brings process ids but no lock, so the caller's earlier 10 becomes -1.
        EXPECT_EQ(session.lock_fd, -1);
    }
}

TEST_F(ControlClient, FailedOperationStillRefreshesSettingsAndServices)
{
    FakeController fake([](int fd, const qg::ControlRequest& request) {
        auto response = answer_for(request.root);
        // A failure reported for the caller's own root still carries a current view. The call
        // returns -1 and prints the message, yet the port goes from 2222 to 3333 and the ids are
        // taken over.
        response.status = -1;
        std::strcpy(response.message, "SSH already running");
        send_bytes(fd, &response, sizeof response);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::controller_start(settings, session, "ssh", "/nonexistent"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: SSH already running\n");
    EXPECT_STREQ(settings.runtime_dir, "/tmp/quillgate-x/session.controller");
    EXPECT_EQ(settings.ssh_port, 3333u);
    EXPECT_EQ(session.ssh_pid, 101);
    EXPECT_EQ(session.owner_pid, 100);
    EXPECT_EQ(session.lock_fd, -1);
}

// Answers that must not reach the caller's records.
struct BadAnswer {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    // Runs on the FakeController's thread after the request has been read; the connection is
    // closed when it returns.
    std::function<void(int fd, const qg::ControlRequest& request)> reply;
    // The expected stderr line without its "quillgate: " prefix and newline.
    const char* message;
};

// ControlClient already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RejectedAnswer : public ControlClient, public testing::WithParamInterface<BadAnswer> {};

TEST_P(RejectedAnswer, LeavesTheCallerAlone)
{
    FakeController fake(GetParam().reply);
    EXPECT_EQ(status(), -1);
    EXPECT_EQ(err, std::string("quillgate: ") + GetParam().message + "\n");
    expect_untouched();
}

// Starts from an answer the client would accept and applies the given change, so a refusal can
// only come from that change.
void send_changed(int fd, const qg::ControlRequest& request, const std::function<void(qg::ControlResponse&)>& change)
{
    auto response = answer_for(request.root);
    change(response);
    send_bytes(fd, &response, sizeof response);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedAnswer,
    testing::Values(
        BadAnswer{"WrongMagic",
                  [](int fd, const qg::ControlRequest& r) { send_changed(fd, r, [](auto& a) { a.magic = 0x31474751; }); },
                  "background controller protocol failed"},
        BadAnswer{"Short",
                  [](int fd, const qg::ControlRequest& r) {
                      auto response = answer_for(r.root);
                      // One byte is missing and the connection closes after it, so the client
                      // meets the end of the stream before a whole response.
                      send_bytes(fd, &response, sizeof response - 1);
                  },
                  "background controller protocol failed"},
        BadAnswer{"NoAnswer", [](int, const qg::ControlRequest&) {}, "background controller protocol failed"},
        BadAnswer{"UnterminatedMessage",
                  [](int fd, const qg::ControlRequest& r) {
                      // With no terminator in the array, printing it as a string would read past
                      // its end, so the client has to check before using it.
                      send_changed(fd, r, [](auto& a) { std::memset(a.message, 'x', sizeof a.message); });
                  },
                  "background controller protocol failed"},
        BadAnswer{"UnterminatedSettingsField",
                  [](int fd, const qg::ControlRequest& r) {
                      send_changed(fd, r, [](auto& a) {
                          std::memset(a.settings.runtime_dir, 'x', sizeof a.settings.runtime_dir);
                      });
                  },
                  "background controller protocol failed"},
        BadAnswer{"AnotherRoot",
                  [](int fd, const qg::ControlRequest& r) {
                      send_changed(fd, r, [](auto& a) { std::strcpy(a.settings.root, "/install/b"); });
                  },
                  "background controller installation mismatch"},
        BadAnswer{"AnotherRootUnterminated",
                  [](int fd, const qg::ControlRequest& r) {
                      // Reported as another installation and not as a protocol failure, so for
                      // this field the mismatch takes precedence over the missing terminator.
                      send_changed(fd, r, [](auto& a) { std::memset(a.settings.root, 'x', sizeof a.settings.root); });
                  },
                  "background controller installation mismatch"},
        BadAnswer{"AnotherRootFailing",
                  [](int fd, const qg::ControlRequest& r) {
                      // The controller's own message is printed here in place of the client's
                      // mismatch text. The records stay as they were, unlike after a failure
                      // reported for the caller's own root.
                      send_changed(fd, r, [](auto& a) {
                          std::strcpy(a.settings.root, "/install/b");
                          a.status = -1;
                          std::strcpy(a.message, "background services belong to another Quillgate installation");
                      });
                  },
                  "background services belong to another Quillgate installation"}),
    [](const auto& info) { return std::string(info.param.name); });

// The controller log is where a spawned controller's output goes, so it
// must be this user's private regular file.
TEST_F(ControlClient, SpawnRefusesALogThatIsNotPrivate)
{
    // An existing log is moved aside and put back at the end, because the test needs files of its
    // own at that path.
    std::string log = ctltest::log_path();
    std::string aside = log + ".aside";
    bool had_log = ::rename(log.c_str(), aside.c_str()) == 0;

    testing::internal::CaptureStderr();
    // Mode 0644 lets other users read the file, which is enough to refuse it.
    qgtest::write_file(log, "", 0644);
    // No socket exists, so start goes on to spawn a controller. The log is checked before the
    // program is run, so the missing executable plays no part in the error.
    EXPECT_EQ(qg::controller_start(settings, session, "ssh", "/nonexistent/quillgate"), -1);
    EXPECT_STREQ(qg::last_error, "background controller log must be owned and private");
    ::unlink(log.c_str());

    // A link gives a different message from the wrong mode: opening it fails, although its target
    // could be opened.
    ASSERT_EQ(::symlink("/dev/null", log.c_str()), 0);
    EXPECT_EQ(qg::controller_start(settings, session, "ssh", "/nonexistent/quillgate"), -1);
    EXPECT_STREQ(qg::last_error, "cannot open background controller log");
    ::unlink(log.c_str());
    testing::internal::GetCapturedStderr();

    if (had_log)
        ::rename(aside.c_str(), log.c_str());
    expect_untouched();
}

TEST_F(ControlClient, ControllerThatCannotStartLeavesItsReasonInTheLog)
{
    // Stays zeroed when there is no log yet, so the whole new log is compared below.
    struct stat before{};
    ::stat(ctltest::log_path().c_str(), &before);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::controller_start(settings, session, "ssh", "/nonexistent/quillgate"), -1);
    // The user sees only the general message, which names the log; the reason the program could
    // not be run goes into the log itself.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: " + kUnreachable + "\n");
    std::string log = qgtest::read_file(ctltest::log_path());
    // The log is appended to, so only the part behind the old size is compared: with 120 bytes
    // before, the text from offset 120. The min keeps substr from throwing if the log is now
    // shorter than it was.
    EXPECT_EQ(log.substr(std::min(log.size(), static_cast<size_t>(before.st_size))),
              "background controller: No such file or directory\n");
    expect_untouched();
}

TEST_F(ControlClient, ControllerThatNeverAnswersFailsAfterEightSeconds)
{
    // The client closing its end makes recv return, which lets the thread finish and the
    // destructor join it.
    FakeController fake([](int fd, const qg::ControlRequest&) {
        // Holds the connection until the client gives up and closes it.
        char byte;
        ::recv(fd, &byte, 1, 0);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(status(), -1);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(err, "quillgate: background controller protocol failed\n");
    // The window brackets the eight seconds: a client that gave up at once would fall below 7, and
    // one waiting without a limit would pass 12. The steady clock is not affected by changes to
    // the system time.
    EXPECT_GE(waited, std::chrono::seconds(7));
    EXPECT_LE(waited, std::chrono::seconds(12));
    expect_untouched();
}

}  // namespace
