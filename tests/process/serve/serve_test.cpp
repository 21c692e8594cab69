// quillgate serve with stand-in servers: sessions, the launcher, the SSH
// and FTP preparation and the teardown of every process.
#include "support/net.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using qgtest::Child;
using qgtest::exists;
using qgtest::mode_of;
using qgtest::ServiceRoot;

namespace {

// Drives the real tool through whole sessions and judges it by its output, its exit status, the
// files it leaves and the processes that remain. A test usually prepares the service root, starts
// serve as a child, waits for the listening lines, reads the session directory from them, then
// signals the child and checks the teardown. Failing starts run to completion instead and have
// their stderr compared. Ports and configuration belong to each test's own root, but the session
// directories and the lock lie in one per-user directory under /tmp, so the tests share that state
// and must leave it usable.
std::string user_dir() { return "/tmp/quillgate-" + std::to_string(::geteuid()); }

// Selects by name prefix alone, so links and plain files called session.* are counted too; the
// retention test relies on that.
std::set<std::string> session_dirs()
{
    std::set<std::string> found;
    DIR* dir = ::opendir(user_dir().c_str());
    // A missing base directory simply means no sessions yet, and the result is an empty set.
    if (dir == nullptr)
        return found;
    while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name).rfind("session.", 0) == 0)
            found.insert(user_dir() + "/" + entry->d_name);
    ::closedir(dir);
    return found;
}

class Serve : public testing::Test {
protected:
    // The child is returned while still running; the caller has to wait for its output and later
    // end it.
    std::unique_ptr<Child> serve(const std::string& operand, const qgtest::RunOptions& options = {})
    {
        return std::make_unique<Child>(
            std::vector<std::string>{root.path("bin/quillgate"), "--root", root.path(), "serve", operand}, options);
    }

    // Waits until the output shows every listening line asked for.
    static bool listening(Child& child, int services = 1)
    {
        // Also true once the child has exited, so callers that need a live service check exited()
        // as well.
        return qgtest::eventually([&] {
            std::string out = child.out();
            int lines = 0;
            // Searching on from at + 1 finds the next occurrence; with two services the count must
            // reach 2 before the wait ends.
            for (auto at = out.find(" listening on "); at != std::string::npos; at = out.find(" listening on ", at + 1))
                ++lines;
            return lines >= services || child.exited();
        });
    }

    // Processes are recognised by the root's path, which is particular to this test, and get up to
    // three seconds to disappear.
    bool nothing_left() const
    {
        return qgtest::eventually([&] { return qgtest::processes_mentioning(root.path()).empty(); }, 3s);
    }

    static std::string read(const std::string& path) { return qgtest::read_file(path); }

    // SIGTERM ends the tool with status 0 and no message; its services go,
    // and so do the credential copies in its session directory.
    void expect_orderly_end(Child& child, const std::string& dir) const
    {
        child.signal(SIGTERM);
        // The files are examined only after the child has been reaped, since the tool removes the
        // copies on its way out.
        auto r = child.wait(5s);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(nothing_left());
        EXPECT_FALSE(exists(dir + "/host_ed25519"));
        EXPECT_FALSE(exists(dir + "/authorized_keys"));
    }

    ServiceRoot root;
};

TEST_F(Serve, SshRunsUntilTerminatedAndLeavesOnlyLogsBehind)
{
    auto child = serve("ssh");
    // The wait alone is not enough, because it also succeeds when the tool has died.
    ASSERT_TRUE(listening(*child) && !child->exited()) << child->err();
    std::string out = child->out();
    std::string dir = qgtest::session_dir_from(out);
    // rfind with position 0 tests for a prefix: it yields 0 only if the path starts with the
    // user's session prefix.
    ASSERT_EQ(dir.rfind(user_dir() + "/session.", 0), 0u) << out;
    // Comparing the whole output also proves that nothing else is printed, such as a line about
    // making the host key.
    EXPECT_EQ(out, "ssh listening on 127.0.0.1:" + std::to_string(root.ssh_port) + "; log " + dir + "/ssh.log\n");
    EXPECT_TRUE(qgtest::port_open(root.ssh_port));

    // The server's view: its exact vector, no password file needed, stdin
    // from /dev/null.
    EXPECT_EQ(read(dir + "/ssh.log"),
              "arg: " + root.path("bin/dropbear") + "\narg: -F\narg: -E\narg: -p\narg: 127.0.0.1:" +
                  std::to_string(root.ssh_port) + "\narg: -r\narg: " + dir + "/host_ed25519\narg: -D\narg: " + dir +
                  "\narg: -P\narg: " + dir + "/dropbear.pid\narg: -T\narg: 3\narg: -I\narg: 900\narg: -j\narg: -k\n"
                  "arg: -s\npassword file: " + dir + "/password.hash\nstdin: /dev/null\n");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir + "/ssh.log"), 0600u);
    EXPECT_EQ(mode_of(dir + "/host_ed25519"), 0600u);
    // The server is given the session directory by -D, so the keys it needs are copied there from
    // the state directory.
    EXPECT_EQ(read(dir + "/authorized_keys"), root.read("state/authorized_keys"));
    EXPECT_EQ(mode_of(dir + "/authorized_keys"), 0600u);
    EXPECT_FALSE(exists(dir + "/password.hash"));
    // The first start made the persistent host key.
    EXPECT_EQ(root.read("state/host_ed25519"), "fake ed25519 host key\n");
    EXPECT_EQ(root.mode("state/host_ed25519"), 0600u);
    // This name must not remain in the session directory once the key has been stored in the state
    // directory.
    EXPECT_FALSE(exists(dir + "/new_host_ed25519"));

    expect_orderly_end(*child, dir);
    // The log is kept after the credential copies have gone, so that a finished session can still
    // be inspected.
    EXPECT_TRUE(exists(dir + "/ssh.log"));
}

// Runs one session for each of the two modes that accept passwords, with the same root and
// therefore the same host key.
TEST_F(Serve, PasswordLoginCopiesTheVerifierAndKeepsPasswords)
{
    for (const char* auth : {"password", "both"}) {
        root.configure(std::string("auth=") + auth + "\n");
        root.write("state/password.hash", "verifier line\n");
        auto child = serve("ssh");
        ASSERT_TRUE(listening(*child)) << auth;
        std::string dir = qgtest::session_dir_from(child->out());
        std::string log = read(dir + "/ssh.log");
        // With -k directly followed by the password line, no -s stands at the end of the vector,
        // where the key-only session has it.
        EXPECT_NE(log.find("arg: -k\npassword file: "), std::string::npos) << auth << log;
        EXPECT_EQ(log.find("arg: -s"), std::string::npos) << auth;
        EXPECT_EQ(read(dir + "/password.hash"), "verifier line\n");
        // In password mode the session's key file reads as empty, even though the state directory
        // has keys; in both mode it is a full copy.
        EXPECT_EQ(read(dir + "/authorized_keys"), std::string(auth) == "password" ? "" : root.read("state/authorized_keys"));
        // SIGINT must end the session as cleanly as the SIGTERM used elsewhere, including the
        // removal of the verifier.
        child->signal(SIGINT);
        EXPECT_EQ(child->wait(5s).status, 0);
        EXPECT_FALSE(exists(dir + "/password.hash"));
    }
}

// Two starts share one new state directory: the first fails after making the key, the second
// succeeds and has to reuse it.
TEST_F(Serve, HostKeyIsMadeOnceInAFreshStateDirectory)
{
    std::string state = root.path("fresh-state");
    std::string count = root.path("keygen-runs");
    root.configure("auth=password\nstate_dir=" + state + "\n");
    qgtest::write_file(root.path("password.hash"), "v\n");
    qgtest::RunOptions options;
    // The key tool's runs are recorded in this file, which is read at the end.
    options.env["FAKE_KEYGEN_COUNT"] = count;
    for (int run = 0; run < 2; ++run) {
        if (run == 0) {
            // state_dir is missing: created at the start, so the verifier
            // can only be placed after it exists. Let the first run fail at
            // the verifier copy, then add it.
            auto r = qgtest::quillgate(root, {"serve", "ssh"}, options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "quillgate: open " + state + "/password.hash: No such file or directory\n");
            EXPECT_EQ(mode_of(state), 0700u);
            // The key is already stored although the start failed, which shows that it is made
            // before the verifier is copied.
            EXPECT_EQ(read(state + "/host_ed25519"), "fake ed25519 host key\n");
            qgtest::write_file(state + "/password.hash", "v\n");
            continue;
        }
        auto child = serve("ssh", options);
        ASSERT_TRUE(listening(*child) && !child->exited()) << child->err();
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(5s).status, 0);
    }
    // One line after two starts: a second key generation would have added another.
    EXPECT_EQ(read(count), "run\n");
}

// A row changes the root through prepare alone, configuration included; the message is computed
// later because it contains that root's paths and ports.
struct StartFailure {
    const char* name;
    void (*prepare)(ServiceRoot&);
    std::string (*message)(const ServiceRoot&);
};

class SshStartFailure : public Serve, public testing::WithParamInterface<StartFailure> {};

// Each row must end with status 1, an empty stdout, exactly one error line and no process left
// over.
TEST_P(SshStartFailure, IsReportedAndNothingRuns)
{
    GetParam().prepare(root);
    auto r = qgtest::quillgate(root, {"serve", "ssh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillgate: " + GetParam().message(root) + "\n");
    EXPECT_TRUE(nothing_left());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshStartFailure,
    testing::Values(
        StartFailure{"NoAuthorizedKeys", [](ServiceRoot& r) { ::unlink(r.path("state/authorized_keys").c_str()); },
                     [](const ServiceRoot& r) {
                         // With the default configuration a login needs keys, so a missing key
                         // file stops the start.
                         return "open " + r.path("state/authorized_keys") + ": No such file or directory";
                     }},
        StartFailure{"EmptyAuthorizedKeys", [](ServiceRoot& r) { r.write("state/authorized_keys", ""); },
                     [](const ServiceRoot& r) { return "copy failed: " + r.path("state/authorized_keys"); }},
        StartFailure{"BothWithoutPassword", [](ServiceRoot& r) { r.configure("auth=both\n"); },
                     [](const ServiceRoot& r) {
                         // Mode both needs the verifier as well as the keys, so the keys already
                         // present do not suffice.
                         return "open " + r.path("state/password.hash") + ": No such file or directory";
                     }},
        StartFailure{"StateDirIsALink",
                     [](ServiceRoot& r) {
                         ::symlink(r.path("state").c_str(), r.path("linked").c_str());
                         // The target is a perfectly good state directory; only the link itself is
                         // the reason for refusal.
                         r.configure("state_dir=" + r.path("linked") + "\n");
                     },
                     [](const ServiceRoot&) { return std::string("state directory must not be a symlink"); }},
        StartFailure{"StateDirIsALinkWithATrailingSlash",
                     [](ServiceRoot& r) {
                         ::symlink(r.path("state").c_str(), r.path("linked").c_str());
                         // A trailing slash makes lstat follow the link and report a directory, so
                         // checking the configured string as it stands would miss the link.
                         r.configure("state_dir=" + r.path("linked") + "/\n");
                     },
                     [](const ServiceRoot&) { return std::string("state directory must not be a symlink"); }},
        StartFailure{"StateDirIsALinkFollowedByDot",
                     [](ServiceRoot& r) {
                         ::symlink(r.path("state").c_str(), r.path("linked").c_str());
                         // With "/." the link becomes an inner path component, which lstat
                         // resolves too; removing slashes alone would therefore not reveal it.
                         r.configure("state_dir=" + r.path("linked") + "/.\n");
                     },
                     [](const ServiceRoot&) { return std::string("state directory must not be a symlink"); }},
        StartFailure{"HostKeyIsALink",
                     [](ServiceRoot& r) {
                         r.write("elsewhere", "key");
                         ::symlink(r.path("elsewhere").c_str(), r.path("state/host_ed25519").c_str());
                     },
                     [](const ServiceRoot& r) {
                         // This is the text of ELOOP, which open gives for a final symlink under
                         // O_NOFOLLOW; the key is not read through the link.
                         return "open " + r.path("state/host_ed25519") + ": Too many levels of symbolic links";
                     }},
        StartFailure{"KeyToolFails", [](ServiceRoot& r) { r.write("bin/dropbearkey", "#!/bin/sh\nexit 1\n", 0755); },
                     [](const ServiceRoot&) { return std::string("child command failed; see service log"); }},
        StartFailure{"ServerNotExecutable", [](ServiceRoot& r) { ::chmod(r.path("bin/dropbear").c_str(), 0644); },
                     [](const ServiceRoot& r) { return "missing executable " + r.path("bin/dropbear"); }},
        StartFailure{"AddressNotOnThisMachine", [](ServiceRoot& r) { r.configure("bind_address=192.0.2.1\n"); },
                     [](const ServiceRoot& r) {
                         // The address comes from a block reserved for documentation, so the
                         // machine is not expected to own it and the bind fails.
                         return "cannot bind 192.0.2.1:" + std::to_string(r.ssh_port) +
                                ": Cannot assign requested address";
                     }}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// A tool started with a standard descriptor closed must not take its number
// for the lock: the progress line or a report would land in the lock file,
// and the supervising child, which puts /dev/null on its standard input,
// would drop its copy of the lock.
class ClosedStandardStream : public Serve, public testing::WithParamInterface<int> {};

TEST_P(ClosedStandardStream, GetsDevNullAndNeverTheLock)
{
    int closed = GetParam();
    std::string lock = user_dir() + "/lock";
    // Taken before the start, so that any output written into the lock file shows up as a
    // difference at the end.
    std::string lock_before = read(lock);
    qgtest::RunOptions options;
    // Frees one low number in the child; the next open there would receive it, as open returns the
    // lowest free descriptor.
    options.in_child = [closed] { ::close(closed); };
    auto child = serve("ssh", options);
    // Waits for the port instead of the listening line, because with descriptor 1 closed there is
    // no output to read.
    ASSERT_TRUE(qgtest::eventually([&] { return qgtest::port_open(root.ssh_port) || child->exited(); }));
    ASSERT_FALSE(child->exited()) << child->err();

    std::string listing;
    for (const auto& [fd, target] : qgtest::descriptors_of(child->pid())) {
        listing += std::to_string(fd) + " " + target + "\n";
        if (target == lock) {
            EXPECT_GT(fd, 2) << listing;
        }
        if (fd == closed) {
            EXPECT_EQ(target, "/dev/null");
        }
    }
    // The lock must have been seen at all; otherwise the check inside the loop would pass without
    // testing anything.
    EXPECT_NE(listing.find(" " + lock + "\n"), std::string::npos) << listing;

    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(5s).status, 0);
    EXPECT_EQ(read(lock), lock_before);
    EXPECT_TRUE(nothing_left());
}

// Standard input, output and error in turn.
INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardStream, testing::Values(0, 1, 2));

// "quillgate serve both | head -1": once the reader of the output is gone,
// progress lines are lost, but the tool serves on and ends its session
// normally; the servers still start with SIGPIPE at its default.
TEST_F(Serve, OutputIntoAClosedPipeNeitherEndsNorLeaksTheSession)
{
    root.configure("ftp_auth=anonymous\n");
    // With stdout lost, the session directory cannot be read from the output; it is found later as
    // the one name not in this set.
    auto before = session_dirs();
    int ends[2];
    // Close-on-exec keeps the original ends out of the tool. The copy made by dup2 does not
    // inherit the flag, so only stdout refers to the pipe.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    int writer = ends[1];
    qgtest::RunOptions options;
    options.in_child = [writer] { ::dup2(writer, STDOUT_FILENO); };
    auto child = serve("both", options);
    ::close(writer);
    // SSH starts before FTP in a combined session, so an open FTP port means that both are up.
    ASSERT_TRUE(qgtest::eventually([&] { return qgtest::port_open(root.ftp_port) || child->exited(); }));
    ASSERT_FALSE(child->exited()) << child->wait().status;

    std::string dir;
    // Older folders may be pruned by the new session, but that only removes names, so the
    // difference still gives the new one.
    for (const std::string& found : session_dirs())
        if (before.count(found) == 0)
            dir = found;
    ASSERT_NE(dir, "");
    EXPECT_TRUE(exists(dir + "/host_ed25519"));
    EXPECT_EQ(read(dir + "/ssh.log").find("SIGPIPE"), std::string::npos);
    EXPECT_EQ(read(dir + "/ftp.log").find("SIGPIPE"), std::string::npos);

    expect_orderly_end(*child, dir);
}

// At rest nothing of the session wakes: serve and the supervising
// children sleep until a signal comes (a stop, a child's end), not on a
// clock, so their context switches stay where they are.
TEST_F(Serve, AtRestTheSessionSleeps)
{
    root.configure("ftp_auth=anonymous\n");
    auto child = serve("both");
    // Both lines are required, or the count could begin while FTP is still starting.
    ASSERT_TRUE(listening(*child, 2) && !child->exited()) << child->err();
    std::vector<pid_t> session = {child->pid()};
    // The kernel lists the direct children of the main thread here, separated by spaces; the
    // servers below the supervisors are not included.
    std::istringstream children(read("/proc/" + std::to_string(child->pid()) + "/task/" +
                                     std::to_string(child->pid()) + "/children"));
    for (pid_t pid = 0; children >> pid;)
        session.push_back(pid);
    // The serve process and one supervising child for each of the two services.
    ASSERT_EQ(session.size(), 3u);
    // The substring matches the voluntary and the nonvoluntary line of each status file, so both
    // kinds enter the sum.
    auto switches = [&] {
        long total = 0;
        for (pid_t pid : session) {
            std::istringstream status(read("/proc/" + std::to_string(pid) + "/status"));
            for (std::string line; std::getline(status, line);)
                if (line.find("ctxt_switches:") != std::string::npos)
                    total += std::stol(line.substr(line.find(':') + 1));
        }
        return total;
    };
    // What the start itself set going is over before the count begins.
    ::usleep(300'000);
    long before = switches();
    ::sleep(2);
    // Exact equality over two seconds: a single timed wake-up in any of the three processes would
    // raise the sum.
    EXPECT_EQ(switches(), before);
    expect_orderly_end(*child, qgtest::session_dir_from(child->out()));
}

TEST_F(Serve, MissingExecutableCreatesNoLog)
{
    ::unlink(root.path("bin/dropbear").c_str());
    auto r = qgtest::quillgate(root, {"serve", "ssh"});
    EXPECT_EQ(r.status, 1);
    // The report names the absent program and, unlike a failure during startup, points to no log.
    EXPECT_EQ(r.err, "quillgate: missing executable " + root.path("bin/dropbear") + "\n");
}

// A reader that is never switched off never clears /tmp: when a session
// opens, even one that fails at once, only the newest eight ended sessions
// keep their folders. What is not a real folder of that name is left alone,
// and a link is not followed.
TEST_F(Serve, OnlyTheNewestEndedSessionsKeepTheirFolders)
{
    // Starts from an empty set so that the count below is exact; remove_all deletes a link itself
    // and not its target.
    for (const std::string& dir : session_dirs())
        std::filesystem::remove_all(dir);
    qgtest::TempDir elsewhere;
    qgtest::write_file(elsewhere.path("session.kept/ssh.log"), "not ours to remove");
    std::vector<std::string> ended;
    for (int i = 0; i < 12; ++i) {
        // Names run from session.endeda to session.endedl, in the same order as their ages.
        std::string dir = user_dir() + "/session.ended" + static_cast<char>('a' + i);
        qgtest::write_file(dir + "/ssh.log", "old log");
        ::chmod(dir.c_str(), 0700);
        // Opened in turn, a minute apart; the oldest first.
        timespec times[2] = {{::time(nullptr) - 3600 + 60 * i, 0}, {::time(nullptr) - 3600 + 60 * i, 0}};
        // Set after the log is written, because creating a file in the folder updates its
        // modification time. Folder 0 is 60 minutes old and folder 11 is 49.
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        ended.push_back(dir);
    }
    std::string link = user_dir() + "/session.linked";
    // Carries the session prefix but leads outside, so following it during the clean-up would
    // destroy the file checked below.
    ASSERT_EQ(::symlink(elsewhere.path("session.kept").c_str(), link.c_str()), 0);
    qgtest::write_file(user_dir() + "/session.a-file", "not a folder");

    ::unlink(root.path("bin/dropbear").c_str());
    // The missing server makes this start fail, yet its session has been opened, and that is what
    // triggers the pruning.
    EXPECT_EQ(qgtest::quillgate(root, {"serve", "ssh"}).status, 1);

    // Of twelve folders the newest eight stay, indices 4 to 11; the four oldest, 0 to 3, must be
    // gone.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(exists(ended[static_cast<std::size_t>(i)]), i >= 4) << i;
    EXPECT_EQ(session_dirs().size(), 8u + 1 + 2);  // the failed one, the link and the file too
    EXPECT_TRUE(exists(link));
    EXPECT_EQ(read(elsewhere.path("session.kept/ssh.log")), "not ours to remove");
    // The base directory is shared with the other tests, so the two entries that the tool leaves
    // alone are removed by hand.
    std::filesystem::remove(link);
    std::filesystem::remove(user_dir() + "/session.a-file");
}

TEST_F(Serve, BusyPortIsRefusedAtTheProbe)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(root.ssh_port));
    // The same loopback address and port that the SSH service uses by default, so the two collide.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The socket stays open until the tool has finished, which keeps the port taken throughout the
    // run.
    auto r = qgtest::quillgate(root, {"serve", "ssh"});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillgate: Port " + std::to_string(root.ssh_port) +
                         " is used by another program. Choose another port.\n");
}

TEST_F(Serve, ServerThatDiesAtOnce)
{
    qgtest::RunOptions options;
    options.env["FAKE_SERVER_MODE"] = "exit";
    auto start = std::chrono::steady_clock::now();
    auto r = qgtest::quillgate(root, {"serve", "ssh"}, options);
    // The exit itself must be noticed; waiting out the time allowed for opening the port would
    // take too long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.status, 1);
    auto at = r.err.find("inspect ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Cuts the path out between "inspect ", eight characters, and the final newline. With at = 40
    // and a size of 80 it takes 31 characters from 48, leaving out the newline at 79.
    std::string log = r.err.substr(at + 8, r.err.size() - at - 9);
    EXPECT_EQ(r.err, "quillgate: ssh exited during startup; inspect " + log + "\n");
    // The log holds the server's arguments, so it really was started before it died.
    EXPECT_NE(read(log).find("arg: -F"), std::string::npos);
    EXPECT_TRUE(nothing_left());
}

TEST_F(Serve, ServerThatNeverListensIsReportedAndStopped)
{
    qgtest::RunOptions options;
    options.env["FAKE_SERVER_MODE"] = "silent";
    auto start = std::chrono::steady_clock::now();
    auto r = qgtest::quillgate(root, {"serve", "ssh"}, options);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that a slow server is given time to open its port; the upper one that
    // the wait is limited.
    EXPECT_GT(took, 1500ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(r.status, 1);
    // Only the beginning is compared, since the rest of the session's name differs from run to
    // run.
    EXPECT_EQ(r.err.rfind("quillgate: ssh did not open its port; inspect " + user_dir() + "/session.", 0), 0u) << r.err;
    EXPECT_TRUE(nothing_left());
}

TEST_F(Serve, SecondServeIsRefusedAndTheFirstGoesOn)
{
    auto first = serve("ssh");
    ASSERT_TRUE(listening(*first));
    // Asks for the other service, whose port is free, so the refusal comes from the session lock
    // and not from a port conflict.
    auto r = qgtest::quillgate(root, {"serve", "ftp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillgate: another Quillgate session is running\n");
    EXPECT_FALSE(first->exited());
    EXPECT_TRUE(qgtest::port_open(root.ssh_port));
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(5s).status, 0);
}

// Two sessions in succession must not share a folder, and the second must leave the first one's
// log in place.
TEST_F(Serve, EverySessionGetsItsOwnDirectory)
{
    std::string dirs[2];
    for (auto& dir : dirs) {
        auto child = serve("ssh");
        ASSERT_TRUE(listening(*child) && !child->exited()) << child->err();
        dir = qgtest::session_dir_from(child->out());
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(5s).status, 0);
    }
    EXPECT_NE(dirs[0], dirs[1]);
    EXPECT_TRUE(exists(dirs[0] + "/ssh.log"));
}

TEST_F(Serve, BaseDirectoryThatIsNotPrivateIsLeftAlone)
{
    std::string base = user_dir();
    ::mkdir(base.c_str(), 0700);
    // The mkdir before it may fail because the directory already exists; this call settles the
    // mode in either case.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    auto r = qgtest::quillgate(root, {"serve", "ssh"});
    // Read before the mode is restored, to show that the tool did not tighten it by itself. Left
    // at 0755, the directory would have later sessions refused.
    EXPECT_EQ(mode_of(base), 0755u);
    ::chmod(base.c_str(), 0700);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillgate: " + base + " must be an owned, private directory\n");
}

TEST_F(Serve, ChildThatIgnoresTerminationIsKilled)
{
    qgtest::RunOptions options;
    options.env["FAKE_SERVER_MODE"] = "stubborn";
    auto child = serve("ssh", options);
    ASSERT_TRUE(listening(*child) && !child->exited()) << child->err();
    std::string log = qgtest::session_dir_from(child->out()) + "/ssh.log";
    // The stop is sent only after the log reports the stubborn child, so there is certainly a
    // process to deal with.
    ASSERT_TRUE(qgtest::eventually([&] { return read(log).find("stubborn child: ") != std::string::npos; }));
    child->signal(SIGTERM);
    auto r = child->wait(5s);
    // Having to kill a service does not count as an error: the status stays 0 and nothing is
    // reported.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(nothing_left());
}

// SIGKILL leaves the tool no chance to clean up, so its services have to end without any action on
// its part.
TEST_F(Serve, KilledOwnerTakesItsServicesAlong)
{
    qgtest::RunOptions options;
    options.env["FAKE_SERVER_MODE"] = "stubborn";
    auto child = serve("ssh", options);
    ASSERT_TRUE(listening(*child) && !child->exited()) << child->err();
    ::kill(child->pid(), SIGKILL);
    child->wait(5s);
    EXPECT_TRUE(nothing_left());
    // The lock went with the owner: the next session starts normally.
    auto next = serve("ssh");
    EXPECT_TRUE(listening(*next));
    // The wait above also succeeds when the tool exits, so the output has to confirm that the new
    // session really started.
    EXPECT_NE(next->out().find("ssh listening on"), std::string::npos) << next->err();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(5s).status, 0);
}

TEST_F(Serve, BothStopsWhenTheSshServerDies)
{
    root.configure("ftp_auth=anonymous\n");
    auto child = serve("both");
    ASSERT_TRUE(listening(*child, 2) && !child->exited()) << child->err();
    std::string out = child->out();
    // SSH must be announced first; the start order is part of what the combined mode promises.
    ASSERT_LT(out.find("ssh listening"), out.find("ftp listening")) << out;
    auto servers = qgtest::processes_mentioning(root.path("bin/dropbear"));
    ASSERT_FALSE(servers.empty());
    // More than one process may mention the program's path, so each one found is killed.
    for (pid_t pid : servers)
        ::kill(pid, SIGKILL);
    auto r = child->wait(5s);
    EXPECT_EQ(r.status, 1);
    // This message has no "quillgate: " prefix, unlike the errors from a failed start. The FTP
    // service must have gone as well, as the next check shows.
    EXPECT_EQ(r.err, "SSH listener exited\n");
    EXPECT_TRUE(nothing_left());
}

TEST_F(Serve, BothUndoesSshWhenFtpCannotStart)
{
    // SSH does not use this setting, so the start fails only at the second service, when the first
    // is already listening.
    root.configure("ftp_user=root\n");
    auto r = qgtest::quillgate(root, {"serve", "both"});
    EXPECT_EQ(r.status, 1);
    // Proves that SSH had been up before the failure, so the final check really covers its
    // removal.
    EXPECT_NE(r.out.find("ssh listening on"), std::string::npos);
    EXPECT_EQ(r.err, "quillgate: FTP requires an existing non-root account: root. Set ftp_user in quillgate.conf to "
                     "an existing account other than root.\n");
    EXPECT_TRUE(nothing_left());
}

}  // namespace
