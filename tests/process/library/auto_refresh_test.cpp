// Books copied in by any client appear in the library by themselves: the
// session owner runs the firmware's scanner (our stand-in, which records
// each run) once the servers' changes of the reader's storage go quiet, and
// never for what cannot show in the library.
#include "support/emulated_reader.hpp"
#include "support/install_root.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/quillgate.hpp"
#include "support/scanner_runs.hpp"
#include "support/temp_dir.hpp"

#include "library/refresh_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Named after the effective user id, so id 1000 gives /tmp/quillgate-1000. It has to match the
// place of the refresh record: the constructor ignores a failed unlink, and a record left by an
// earlier test would then be read as this one's.
std::string user_dir() { return "/tmp/quillgate-" + std::to_string(::geteuid()); }

// Wall-clock time rather than a steady clock, because it is compared with the start times that the
// scanner, another process, writes down.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets its own emulated reader, key pair and ports. The usual order is configure(),
// start(), some client work, then stop(); the outcome is read from the scanner's run file, the
// refresh record and the log in the reader's storage. Members are public because the client
// table's functions use them from outside the class.
class AutoRefresh : public testing::Test {
public:
    AutoRefresh()
    {
        for (const char* program : {"dropbear", "dropbearkey", "vsftpd"})
            reader.root().install(program);
        // The public half becomes the server's authorized_keys; sftp(), scp() and the rclone test
        // log in with the private half.
        auto pair = qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "owner", "-f", keys.path("id")});
        // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(pair.status, 0) << pair.err;
        reader.root().write("state/authorized_keys", qgtest::read_file(keys.path("id.pub")));
        std::filesystem::create_directories(reader.storage("Books"));
        // Only this test's refreshes count.
        ::unlink((user_dir() + "/" + qg::kRefreshRecordName).c_str());
        configure();
    }

    ~AutoRefresh() override
    {
        // Reached with the server still up when a test ends without stop(), for example at a
        // failed ASSERT. It comes before the wait below because the session's end can itself start
        // a last scan. serve_ is null in a test that never called start().
        if (serve_ && !serve_->exited())
            stop();
        // A refresh handed off at the end finishes before the reader goes.
        qgtest::eventually([&] { return finished_runs() == runs().size(); }, 30s);
    }

    // Replaces the whole file, so a second call drops the settings of the first; tests call it
    // before start(). The extra text goes last and must be whole lines. FTP is anonymous, so
    // curl() needs no credentials.
    void configure(const std::string& extra = "")
    {
        // The lowest and highest passive port are the same, which leaves the server exactly one
        // port for data connections.
        unsigned pasv = qgtest::free_port();
        reader.root().write("quillgate.conf", "bind_address=127.0.0.1\nssh_port=" + std::to_string(ssh_port) +
                                                  "\nftp_port=" + std::to_string(ftp_port) + "\npasv_min=" +
                                                  std::to_string(pasv) + "\npasv_max=" + std::to_string(pasv) +
                                                  "\nftp_auth=anonymous\n" + extra);
    }

    void start() { start_with({}); }

    void start_with(const std::map<std::string, std::string>& env)
    {
        qgtest::RunOptions options;
        options.env = env;
        // Set after the caller's variables are copied, so it wins over an entry of the same name
        // and runs() always reads the file the scanner was given.
        options.env["QG_SCANNER_RUNS"] = keys.path("runs");
        const std::string root = qgtest::kReaderInstallRoot;
        serve_ = std::make_unique<qgtest::Child>(
            reader.command({root + "/bin/quillgate", "--root", root, "serve", "both"}), options);
        // An exit ends the wait too, so a server that fails at startup is reported at once with
        // its error output instead of after the timeout. The second check then tells the two
        // outcomes apart.
        ASSERT_TRUE(qgtest::eventually([&] {
            std::string out = serve_->out();
            return serve_->exited() || out.find("ftp listening on ") != std::string::npos;
        })) << serve_->err();
        ASSERT_FALSE(serve_->exited()) << serve_->err();
    }

    // Waits for the exit, so what a test checks next comes after the server is gone. serve_ stays
    // set; the destructor asks exited() and does not stop it a second time.
    void stop()
    {
        serve_->signal(SIGTERM);
        auto r = serve_->wait(10s);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // Reads the file again at each call, which is what lets the tests poll it.
    std::vector<qgtest::ScannerRun> runs() const { return qgtest::scanner_runs(keys.path("runs")); }

    // An end of 0 marks a run that has started but not ended. Each comparison adds 0 or 1, so two
    // runs of which one still has end 0 count as 1.
    std::size_t finished_runs() const
    {
        std::size_t count = 0;
        for (const qgtest::ScannerRun& run : runs())
            count += run.end != 0;
        return count;
    }

    // The last refresh once it has ended; false when none ends in time.
    bool ended_refresh(qg::RefreshRecord& record, std::chrono::milliseconds timeout = 30s) const
    {
        // A missing record and one that still says running both keep the polling going. The
        // caller's record is filled by the reads themselves, so after success it holds the ended
        // refresh.
        return qgtest::eventually(
            [&] { return qg::read_refresh_record(record) && record.result != qg::RefreshResult::running; }, timeout);
    }

    std::string auto_log() const { return qgtest::read_file(log_path()); }
    // The log's presence stands for an automatic refresh having run; the cases that expect none
    // check that it is absent.
    bool refreshed() const { return qgtest::exists(log_path()); }
    std::string log_path() const { return reader.storage("system/share/quillgate/library-auto-scan.log"); }

    // The commands go in on standard input through "-b -". In batch mode sftp stops at the first
    // command that fails, so status 0 means the whole batch worked. The options keep the
    // developer's own ssh configuration, known hosts and agent keys out, and BatchMode turns a
    // prompt into a failure instead of a hang.
    qgtest::RunResult sftp(const std::string& batch) const
    {
        return qgtest::run({"sftp", "-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null", "-o",
                            "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o",
                            "IdentitiesOnly=yes", "-i", keys.path("id"), "-P", std::to_string(ssh_port), "-b", "-",
                            qgtest::current_account() + "@127.0.0.1"},
                           input(batch));
    }

    qgtest::RunResult scp(const std::string& from, const std::string& to) const
    {
        return qgtest::run({"scp", "-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null", "-o",
                            "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o",
                            "IdentitiesOnly=yes", "-i", keys.path("id"), "-P", std::to_string(ssh_port), from,
                            qgtest::current_account() + "@127.0.0.1:" + to});
    }

    // curl against the FTP server, starting at the storage.
    qgtest::RunResult curl(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qgtest::run(argv);
    }
    // Paths are relative to the storage: Books/c.epub here is the file that sftp() calls
    // /mnt/ext1/Books/c.epub.
    std::string ftp_url(const std::string& path) const
    {
        return "ftp://127.0.0.1:" + std::to_string(ftp_port) + "/" + path;
    }

    // Makes the file in the test's own temporary directory, not in the reader's storage, and
    // returns its local path for a client to send.
    std::string book(const std::string& name, const std::string& content = "a book\n") const
    {
        std::string path = keys.path(name);
        qgtest::write_file(path, content);
        return path;
    }

    static qgtest::RunOptions input(const std::string& text)
    {
        qgtest::RunOptions options;
        options.input = text;
        return options;
    }

    // Members are destroyed in reverse order, so serve_ goes before the directories the server
    // works in.
    qgtest::EmulatedReader reader;
    qgtest::TempDir keys;
    // Chosen once per test, so a second configure() keeps the ports that the clients use.
    unsigned ssh_port = qgtest::free_port();
    unsigned ftp_port = qgtest::free_port();
    std::unique_ptr<qgtest::Child> serve_;
};

TEST_F(AutoRefresh, ABookIsScannedOnceItsChangesGoQuiet)
{
    start();
    auto put = sftp("put " + book("new.epub") + " /mnt/ext1/Books/new.epub\n");
    ASSERT_EQ(put.status, 0) << put.err;
    // Taken after sftp has exited, so a little later than the change itself. The check below asks
    // for 4500 ms and not the full 5000 to leave room for that gap.
    long long copied = now_ms();

    ASSERT_TRUE(qgtest::eventually([&] { return finished_runs() == 1; }, 30s)) << serve_->err();
    // Not before the changes have been quiet for 5 s.
    EXPECT_GE(runs()[0].start - copied, 4500);
    qg::RefreshRecord record;
    // The scanner notes its own end before the session owner can see it exit and record the
    // result, so a finished run does not yet mean an ended record.
    ASSERT_TRUE(ended_refresh(record));
    EXPECT_EQ(record.kind, qg::RefreshKind::automatic);
    EXPECT_EQ(record.changes, 1u);
    EXPECT_EQ(record.result, qg::RefreshResult::finished);
    std::string log = auto_log();
    EXPECT_NE(log.find("Book 1/1: /mnt/ext1/Books/new.epub\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("Scan finished\nAutomatic library refresh of 1 changes finished (status=0)\n")) << log;
    // Readable and writable by the owner only.
    EXPECT_EQ(qgtest::mode_of(log_path()), 0600u);

    // doctor tells it, and that the refresh is automatic.
    auto doctor = qgtest::run(reader.command(
        {std::string(qgtest::kReaderInstallRoot) + "/bin/quillgate", "--root", qgtest::kReaderInstallRoot, "doctor"}));
    EXPECT_NE(doctor.out.find("\nAutomatic library refresh: on\n"), std::string::npos) << doctor.out;
    char described[160];
    // The expected line is built from the record with the program's own formatter, so doctor must
    // be reading the same record; the ending is then checked against fixed text.
    qg::describe_refresh(record, described, sizeof described);
    EXPECT_NE(doctor.out.find(std::string("\nLibrary last refreshed: ") + described + "\n"), std::string::npos)
        << doctor.out;
    EXPECT_TRUE(std::string(described).ends_with(", automatic, 1 changes: finished")) << described;

    // Nothing changed since: the end of the session runs no other scan.
    stop();
    EXPECT_EQ(runs().size(), 1u);
}

// A scanner that hangs is stopped at the limit, and the next change is
// scanned all the same.
TEST_F(AutoRefresh, AHangingScanIsStoppedAtTheLimitAndTheNextChangeStillScanned)
{
    start_with({{"QG_SCANNER", "hang-first"}});
    auto first = curl({"-T", book("l.epub"), ftp_url("Books/l.epub")});
    ASSERT_EQ(first.status, 0) << first.err;
    qg::RefreshRecord record;
    // Given twice the usual wait, as the scan has to run into its time limit first.
    ASSERT_TRUE(ended_refresh(record, 60s)) << auto_log();
    EXPECT_EQ(record.result, qg::RefreshResult::timed_out);
    EXPECT_TRUE(auto_log().ends_with("Automatic library refresh of 1 changes finished (status=124)\n")) << auto_log();
    // The record holds only the last refresh. Its start time is kept so that the wait below can
    // tell the second refresh from this one.
    const std::int64_t hung = record.started;
    auto second = curl({"-T", book("m.epub"), ftp_url("Books/m.epub")});
    ASSERT_EQ(second.status, 0) << second.err;
    // The stopped scan never gets an end, so the one finished run is the second.
    ASSERT_TRUE(qgtest::eventually([&] { return finished_runs() == 1; }, 60s)) << auto_log();
    ASSERT_TRUE(qgtest::eventually(
        [&] {
            return qg::read_refresh_record(record) && record.started != hung &&
                   record.result != qg::RefreshResult::running;
        },
        30s));
    EXPECT_EQ(record.result, qg::RefreshResult::finished);
    EXPECT_EQ(record.changes, 1u);
    auto scans = runs();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].end, 0);  // stopped, never ended by itself
}

// The usual owner: the background controller that the application leaves
// running when it closes.
TEST_F(AutoRefresh, TheBackgroundControllerRefreshesWithTheAppClosed)
{
    const std::string quillgate = std::string(qgtest::kReaderInstallRoot) + "/bin/quillgate";
    qgtest::RunOptions options;
    // Passed at background-start because the scans come later, from the controller that this
    // command leaves running.
    options.env["QG_SCANNER_RUNS"] = keys.path("runs");
    auto started = qgtest::run(
        reader.command({quillgate, "--root", qgtest::kReaderInstallRoot, "background-start", "ftp"}), options);
    ASSERT_EQ(started.status, 0) << started.err;
    auto sent = curl({"-T", book("k.epub"), ftp_url("Books/k.epub")});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(qgtest::eventually([&] { return finished_runs() == 1; }, 30s));
    qg::RefreshRecord record;
    ASSERT_TRUE(ended_refresh(record));
    EXPECT_EQ(record.changes, 1u);
    // serve_ is not set in this test, so the destructor stops nothing and the controller has to be
    // stopped here.
    auto stopped =
        qgtest::run(reader.command({quillgate, "--root", qgtest::kReaderInstallRoot, "background-stop", "both"}));
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(runs().size(), 1u);
}

// One client's work and the number of changes it must count as. The settings are extra lines for
// configure(). act is a plain function pointer, so its lambdas capture nothing and get everything
// through the fixture; it puts the client's output in the string, shown if it fails.
struct ClientCase {
    const char* name;
    const char* settings;
    // What a client does; false when the client failed.
    bool (*act)(AutoRefresh&, std::string&);
    unsigned changes;  // 0: no refresh at all
};

// AutoRefresh is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ClientChanges : public AutoRefresh, public testing::WithParamInterface<ClientCase> {};

// The session ends right after the client: the changes it left are scanned
// at once, so what a client's work counted shows without waiting.
TEST_P(ClientChanges, AreScannedAtTheSessionsEndAsTheyCount)
{
    const ClientCase& c = GetParam();
    // Written straight into the storage before the server starts, so it is not counted. It gives
    // the cases a book to rename, delete or download.
    qgtest::write_file(reader.storage("Books/old.epub"), "an old book\n");
    configure(c.settings);
    start();
    std::string detail;
    ASSERT_TRUE(c.act(*this, detail)) << detail;
    // Stopping at once, before the 5 s of quiet have passed, gathers all of the client's changes
    // in a single refresh.
    stop();
    if (c.changes == 0) {
        EXPECT_FALSE(refreshed()) << auto_log();
        EXPECT_TRUE(runs().empty());
        return;
    }
    qg::RefreshRecord record;
    // The last scan may still be running when the server has exited, so its end is waited for.
    ASSERT_TRUE(ended_refresh(record)) << auto_log();
    EXPECT_EQ(record.kind, qg::RefreshKind::automatic);
    EXPECT_EQ(record.changes, c.changes) << auto_log();
    EXPECT_EQ(record.result, qg::RefreshResult::finished);
    EXPECT_EQ(runs().size(), 1u);
}

// Appends to detail instead of replacing it, so a case that runs several clients shows the output
// of each one up to the failure.
bool succeeded(const qgtest::RunResult& r, std::string& detail)
{
    detail += r.out + r.err;
    return r.status == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientChanges,
    testing::Values(
        ClientCase{"SftpPut", "",
                   [](AutoRefresh& t, std::string& d) {
                       return succeeded(t.sftp("put " + t.book("a.epub") + " /mnt/ext1/Books/a.epub\n"), d);
                   },
                   1},
        ClientCase{"Scp", "",
                   [](AutoRefresh& t, std::string& d) { return succeeded(t.scp(t.book("b.epub"), "/mnt/ext1/b.epub"), d); },
                   1},
        ClientCase{"FtpStor", "",
                   [](AutoRefresh& t, std::string& d) {
                       return succeeded(t.curl({"-T", t.book("c.epub"), t.ftp_url("Books/c.epub")}), d);
                   },
                   1},
        ClientCase{"SftpRenameMkdirRmdirRemove", "",
                   [](AutoRefresh& t, std::string& d) {
                       // Each step counts, even where one undoes another: rename, mkdir, rmdir and
                       // rm make 4. The folder is gone again by the time of the scan, yet both its
                       // changes are in the sum.
                       return succeeded(t.sftp("rename /mnt/ext1/Books/old.epub /mnt/ext1/Books/renamed.epub\n"
                                               "mkdir /mnt/ext1/Series\nrmdir /mnt/ext1/Series\n"
                                               "rm /mnt/ext1/Books/renamed.epub\n"),
                                        d);
                   },
                   4},
        ClientCase{"FtpDeleteMkdirRename", "",
                   [](AutoRefresh& t, std::string& d) {
                       // MKD, RNTO and DELE make 3. RNFR only names the source of the rename and
                       // changes nothing, and the listing that curl does after the commands adds
                       // nothing either.
                       return succeeded(t.curl({"-Q", "MKD Series", "-Q", "RNFR Books/old.epub", "-Q",
                                                "RNTO Series/old.epub", "-Q", "DELE Series/old.epub",
                                                t.ftp_url("")}),
                                        d);
                   },
                   3},
        // An upload under a dot name that is renamed into place counts once,
        // when the book appears.
        ClientCase{"PartialUploadRenamedIntoPlace", "",
                   [](AutoRefresh& t, std::string& d) {
                       return succeeded(t.sftp("put " + t.book("d.epub") + " /mnt/ext1/Books/.d.epub.part\n"
                                               "rename /mnt/ext1/Books/.d.epub.part /mnt/ext1/Books/d.epub\n"),
                                        d);
                   },
                   1},
        ClientCase{"DownloadsAndListings", "",
                   [](AutoRefresh& t, std::string& d) {
                       // The get writes to a local file outside the storage, so all four steps
                       // only read from the reader.
                       return succeeded(t.sftp("ls -l /mnt/ext1/Books\nget /mnt/ext1/Books/old.epub " +
                                               t.book("copy.epub") + "\n"),
                                        d) &&
                              succeeded(t.curl({t.ftp_url("Books/")}), d) &&
                              succeeded(t.curl({"-o", "/dev/null", t.ftp_url("Books/old.epub")}), d);
                   },
                   0},
        ClientCase{"DotFilesOnly", "",
                   [](AutoRefresh& t, std::string& d) {
                       // Neither a file nor a folder whose name starts with a dot counts, although
                       // both are inside the storage.
                       return succeeded(t.sftp("put " + t.book("e.epub") + " /mnt/ext1/Books/.e.epub.part\n"
                                               "mkdir /mnt/ext1/.cache\n"),
                                        d);
                   },
                   0},
        ClientCase{"TheInstallationAndOutsideTheStorage", "",
                   [](AutoRefresh& t, std::string& d) {
                       // f.epub goes into the installation, and g.epub is copied over h.epub in
                       // the test's temporary directory. Both writes succeed, so the count of 0
                       // comes from where they land and not from a failed upload.
                       return succeeded(t.sftp("put " + t.book("f.epub") + " " + qgtest::kReaderInstallRoot +
                                               "/notes.epub\nput " + t.book("g.epub") + " " + t.book("h.epub") +
                                               "\n"),
                                        d);
                   },
                   0},
        ClientCase{"ManualRefresh", "library_refresh=manual\n",
                   [](AutoRefresh& t, std::string& d) {
                       // The same kind of upload counts as 1 in SftpPut and in FtpStor; here the
                       // setting alone keeps the scan from running, for both servers.
                       return succeeded(t.sftp("put " + t.book("i.epub") + " /mnt/ext1/Books/i.epub\n"), d) &&
                              succeeded(t.curl({"-T", t.book("j.epub"), t.ftp_url("Books/j.epub")}), d);
                   },
                   0}),
    [](const testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

// A folder of books copied by rclone while the session runs: a few scans,
// each after the one before has ended, covering every book.
TEST_F(AutoRefresh, FiftyBooksByRcloneAreScannedInOneToThreeRuns)
{
    start();
    std::filesystem::create_directories(keys.path("folder"));
    for (int i = 0; i < 50; ++i)
        qgtest::write_file(keys.path("folder/book-" + std::to_string(i) + ".epub"), "book " + std::to_string(i));
    qgtest::RunOptions options;
    // rclone takes a remote from variables named RCLONE_CONFIG_, the remote's name and the option,
    // so these define "reader" without a file. With /dev/null as its configuration the developer's
    // own remotes stay out.
    options.env["RCLONE_CONFIG_READER_TYPE"] = "sftp";
    options.env["RCLONE_CONFIG_READER_HOST"] = "127.0.0.1";
    options.env["RCLONE_CONFIG_READER_PORT"] = std::to_string(ssh_port);
    options.env["RCLONE_CONFIG_READER_USER"] = qgtest::current_account();
    options.env["RCLONE_CONFIG_READER_KEY_FILE"] = keys.path("id");
    auto copy = qgtest::run({"rclone", "--config", "/dev/null", "copy", keys.path("folder"), "reader:/mnt/ext1/Books"},
                            options, 120s);
    ASSERT_EQ(copy.status, 0) << copy.err;
    // Quiet from here on: the last scan comes within its 5 s, or at the
    // latest 30 s after the one before.
    ASSERT_TRUE(qgtest::eventually(
        [&] {
            // All three are needed: a record exists, no scan is running, and the log shows a scan
            // that saw all fifty books. An ended scan alone could be an early one that covered
            // only part of the folder.
            qg::RefreshRecord record;
            return qg::read_refresh_record(record) && record.result != qg::RefreshResult::running &&
                   auto_log().find("Book 50/50") != std::string::npos;
        },
        60s))
        << auto_log();
    stop();
    // Read after stop(), so that a scan started at the session's end counts towards the limit of
    // three as well.
    auto scans = runs();
    EXPECT_GE(scans.size(), 1u);
    EXPECT_LE(scans.size(), 3u);
    // Starts at 1 to compare each run with the one before it; with a single run there is nothing
    // to compare. A start before the previous end would mean that two scans overlapped.
    for (std::size_t i = 1; i < scans.size(); ++i)
        EXPECT_GE(scans[i].start, scans[i - 1].end);
}

}  // namespace
