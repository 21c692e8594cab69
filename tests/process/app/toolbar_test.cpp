// The toolbar: the diagnostics file, the library refresh with the
// firmware's scanner (our stand-in) as it finishes, fails or is still
// running, and closing, after which one more refresh is handed off.
#include "app_support.hpp"

#include "support/install_root.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

TEST(Toolbar, SavesTheDiagnosticsFile)
{
    ReaderApp app;
    // Saves from the FTP card and then changes to the SSH card, so that the last frame can show
    // whether the message came along.
    auto r = app.run(apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::save_diagnostics) +
                     "wait-text 5000 Saved diagnostics.txt in the app folder.\n" + apptest::tap(ControlId::ssh_tab) +
                     "wait-text 5000 SSH daemon\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The message belongs to the card it was saved from.
    EXPECT_FALSE(apptest::shows(apptest::last_frame(app.display_list()), "Saved diagnostics.txt in the app folder."));
    EXPECT_EQ(app.root().mode("diagnostics.txt"), 0600u);
    std::string text = app.root().read("diagnostics.txt");
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix.
    EXPECT_EQ(text.rfind("OS: ", 0), 0u) << text;
    const std::string root = apptest::kRoot;
    // Each part starts with a newline and so matches only from the start of a line; a part of
    // several lines also fixes their order and that nothing stands between them. One element is
    // wrapped in std::string because a braced list in a range-for needs elements of one type.
    for (const std::string& part :
         {"\nApplication: " + root + "\nState: " + root + "/state\n", std::string("\nSSH password: not set\n"),
          "\nDevice: PocketBook Verse Pro (PB634)\nFirmware: U634.6.10.1142\nFirmware API: 610\n"
          "Version: 0.3.1 (pocketbook-armv7-softfp)\nUI viewport: 1072 x 1448\nUI screen: 1072 x 1448\n"
          "UI panel type: 0\nLibrary refresh: idle\nLibrary scan log: " + root + "/library-scan.log\n"
          "Exit library scan log: " + root + "/library-exit-scan.log\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    // The text compared is 22 characters long with its newline, so this line has to be the last of
    // the file.
    EXPECT_EQ(text.substr(text.size() - 22), "library-exit-scan.log\n");
}

TEST(Toolbar, RefusesADiagnosticsFileThatIsNoRegularFile)
{
    ReaderApp app;
    // Nobody reads it: an open for writing would wait for a reader forever.
    ASSERT_EQ(::mkfifo(app.root().path("diagnostics.txt").c_str(), 0600), 0);
    auto r = app.run(apptest::tap(ControlId::save_diagnostics) +
                     "wait-text 5000 Could not save diagnostics: diagnostics.txt in the app folder is not a regular "
                     "file. Remove it over USB.\nkey 158\n");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::lstat(app.root().path("diagnostics.txt").c_str(), &st), 0);
    // The refusal must leave the pipe in place, neither deleted nor replaced by a regular file.
    // lstat looks at the entry itself and does not open it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The lines of a diagnostics file that follow "Log PATH, last lines:" up
// to the next line starting with "Log " or "Device: ".
std::string log_section(const std::string& text, const std::string& path)
{
    // The leading newline ties the heading to the start of a line, so the same words inside a
    // logged line do not count.
    const std::string heading = "\nLog " + path + ", last lines:\n";
    auto at = text.find(heading);
    // Returns a text that names the path instead of an empty one, so that a failed comparison
    // shows which section was not found.
    if (at == std::string::npos)
        return "(no section for " + path + ")";
    at += heading.size();
    std::size_t end = at;
    // Goes on line by line, with end at the start of a line at each test, so "Log " in the middle
    // of a line does not end the section. From "a\nb\nLog x" the result is "a\nb\n".
    while (end < text.size() && text.compare(end, 4, "Log ") != 0 && text.compare(end, 8, "Device: ") != 0)
        end = text.find('\n', end) + 1;
    return text.substr(at, end - at);
}

TEST(Toolbar, PointsAtTheDiagnosticsForWhatTheServersAndTheControllerLogged)
{
    ReaderApp app;
    app.configure(app.root().read("quillgate.conf") + "ftp_auth=anonymous\n");
    // Replaces the FTP server with a script that writes one known line to its standard error and
    // fails, which gives both the failed start and a log line to look for.
    app.root().write("bin/vsftpd", "#!/bin/sh\necho 'vsftpd: cannot start' >&2\nexit 1\n", 0755);
    auto r = app.run(apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::start) +
                     "wait-text 20000 ftp exited during startup. Save diagnostics for details.\n" +
                     apptest::tap(ControlId::save_diagnostics) +
                     "wait-text 5000 Saved diagnostics.txt in the app folder.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string base = "/tmp/quillgate-" + std::to_string(::geteuid());
    std::string text = app.root().read("diagnostics.txt");
    // The newest session is the one that just failed.
    std::string session;
    std::filesystem::file_time_type newest;
    // Directory entries come in no particular order, so the times decide. The first match is taken
    // without comparing, because newest then still holds the clock's epoch, which need not lie
    // before the times of files.
    for (const auto& entry : std::filesystem::directory_iterator(base))
        if (entry.path().filename().string().starts_with("session.") &&
            (session.empty() || entry.last_write_time() > newest)) {
            session = entry.path();
            newest = entry.last_write_time();
        }
    ASSERT_FALSE(session.empty());
    std::string ftp = log_section(text, session + "/ftp.log");
    EXPECT_NE(ftp.find("vsftpd: cannot start\n"), std::string::npos) << text;
    // This log is short enough to be copied whole, so the section has to equal the file. The SSH
    // log, which this session does not have, is listed as "none" instead of being left out.
    EXPECT_EQ(ftp, qgtest::read_file(session + "/ftp.log")) << text;
    EXPECT_NE(text.find("\nLog " + session + "/ssh.log: none\n"), std::string::npos) << text;
    // The controller's log keeps every session: only its end is copied.
    std::string controller = log_section(text, base + "/controller.log");
    std::string whole = qgtest::read_file(base + "/controller.log");
    // An empty section would pass the search below, since an empty string is found in any text.
    // The search itself shows that the lines were copied unchanged and without gaps; the count
    // limits them to 20.
    EXPECT_NE(controller, "");
    EXPECT_NE(whole.find(controller), std::string::npos) << controller;
    EXPECT_LE(std::count(controller.begin(), controller.end(), '\n'), 20);
    // The report, the logs, then the reader's details to the end.
    EXPECT_EQ(text.rfind("OS: ", 0), 0u) << text;
    // The first log heading comes after the report and the last one before the device details,
    // which places all of them in between.
    EXPECT_LT(text.find("\nFTP access: "), text.find("\nLog "));
    EXPECT_LT(text.rfind("\nLog "), text.find("\nDevice: "));
    EXPECT_EQ(text.substr(text.size() - 22), "library-exit-scan.log\n");
}

TEST(Toolbar, RefreshesTheLibraryAndTellsBothCards)
{
    ReaderApp app;
    qgtest::write_file(app.reader().storage("Books/a.epub"), "a");
    // The finished message is awaited on the SSH card and again after the change to the FTP card,
    // unlike the diagnostics message, which stays with its own card.
    auto r = app.run(apptest::tap(ControlId::refresh_library) +
                     "wait-text 5000 Refreshing library. The firmware may show a scanning screen.\n" +
                     "wait-text 10000 Library refresh finished. Open Library to see changes.\n" +
                     apptest::tap(ControlId::ftp_tab) +
                     "wait-text 5000 Library refresh finished. Open Library to see changes.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app.root().read("library-scan.log"),
              "Scanning /mnt/ext1\nBook 1/1: /mnt/ext1/Books/a.epub\nFound 1 books\nScan finished\n");
    EXPECT_EQ(app.root().mode("library-scan.log"), 0600u);

    qgtest::RunOptions failing;
    failing.env["QG_SCANNER"] = "fail";
    // The environment is given to this new run of the application, so the scanner fails here
    // without affecting the run above.
    r = app.run(apptest::tap(ControlId::refresh_library) +
                "wait-text 10000 Library refresh failed; see library-scan.log.\n", failing);
    EXPECT_EQ(r.status, 0) << r.err;
}

// The living processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // /proc also holds entries such as self and meminfo; only names made of digits alone are
        // processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = qgtest::read_file("/proc/" + name + "/stat");
        // The line reads "pid (name) state parent ...", and the name may itself contain spaces and
        // parentheses, so the last one closes it. In "57 (a) b) S 41 0" the state S is two
        // characters after it and the parent 41 four characters after it. State Z is a process
        // that has ended but was not yet reaped.
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0)
            continue;
        if (std::stol(stat.substr(close + 4)) == pid)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

TEST(Toolbar, RefusesASecondRefreshAndDimsItsIconWhileOneRuns)
{
    ReaderApp app;
    for (const char* book : {"Books/a.epub", "Books/b.epub", "Books/c.epub"})
        qgtest::write_file(app.reader().storage(book), "book");
    qgtest::RunOptions slow;
    // The scan has to outlast the second tap, the look at the monitor's descriptors and the saving
    // of the diagnostics, hence the slow scanner and three books.
    slow.env["QG_SCANNER"] = "slow";
    slow.env["QG_SCANNER_STEP_MS"] = "1000";
    qgtest::Child& running =
        app.start(apptest::tap(ControlId::refresh_library) + apptest::tap(ControlId::refresh_library) +
                      "wait-text 5000 Library refresh is already running.\nwait 1000\n" +
                      apptest::tap(ControlId::save_diagnostics) + "wait-text 5000 Saved diagnostics.txt\n" +
                      apptest::tap(ControlId::home) + "wait 100\n",
                  slow);
    // The refusal of the second tap shows that the first refresh is running, so its monitor can be
    // looked up from here on.
    ASSERT_TRUE(qgtest::eventually([&] {
        return apptest::shows(apptest::last_frame(app.display_list()), "Library refresh is already running.") ||
               running.exited();
    })) << running.err();
    // The monitor holds nothing of the application's but its log, and its
    // standard streams go there too; its own is the lock that lets one
    // refresh run at a time.
    auto monitors = children_of(running.pid());
    // Exactly one child: the refused tap started no second monitor.
    ASSERT_EQ(monitors.size(), 1u) << running.err();
    auto held = qgtest::descriptors_of(monitors[0]);
    ASSERT_EQ(held.size(), 5u);
    EXPECT_EQ(held[0].second, "/dev/null");
    const std::string lock = "/tmp/quillgate-" + std::to_string(::geteuid()) + "/library.lock";
    // Entries 1 and 2 have to be the log; the lock may stand only at 3 or 4, in either order with
    // the log's own descriptor. With the count of one lock below, the five are /dev/null, three
    // times the log and once the lock.
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_TRUE(held[i].second.ends_with("/library-scan.log") || (i > 2 && held[i].second == lock))
            << held[i].first << " " << held[i].second;
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [&](const auto& fd) { return fd.second == lock; }), 1);
    auto r = running.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;

    auto list = app.display_list();
    // Takes the frame of the diagnostics step, when the scan was still running, and not the last
    // one, which comes after the tap on Home.
    auto frame = apptest::frame_at(list, "wait-text 5000 Saved diagnostics.txt");
    auto bitmaps = qgtest::records_of(frame, "bitmap");
    auto dims = qgtest::records_of(frame, "dim");
    ASSERT_EQ(bitmaps.size(), 5u);
    ASSERT_EQ(dims.size(), 1u);
    // Over exactly the refresh icon, the second one drawn.
    EXPECT_EQ(dims[0].fields, (std::vector<std::string>{bitmaps[1].fields[0], bitmaps[1].fields[1],
                                                        bitmaps[1].fields[2], bitmaps[1].fields[3], "ffffff"}));
    EXPECT_NE(app.root().read("diagnostics.txt").find("\nLibrary refresh: running\n"), std::string::npos);
    // Home closed the application: the running refresh was stopped before
    // its scanner finished, and the exit-time one handed off.
    EXPECT_EQ(app.root().read("library-scan.log").find("Scan finished"), std::string::npos);
    EXPECT_NE(r.err.find("Exit library refresh handed off; see library-exit-scan.log.\n"), std::string::npos)
        << r.err;
}

TEST(Toolbar, HomeClosesAndOneMoreRefreshRunsAfterwards)
{
    ReaderApp app;
    qgtest::write_file(app.reader().storage("Books/new.fb2"), "book");
    auto r = app.run(apptest::tap(ControlId::home) + "wait 100\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Exit library refresh handed off; see library-exit-scan.log.\n"), std::string::npos)
        << r.err;
    std::string log;
    // The handed-off refresh goes on after the application has exited, so its log is polled until
    // the closing line appears. The text is kept outside the lambda so that a timeout can print
    // what was last read.
    EXPECT_TRUE(qgtest::eventually([&] {
        log = app.root().read("library-exit-scan.log");
        return log.find("Exit library refresh finished") != std::string::npos;
    })) << log;
    // The closing line with the status follows the scanner's own output, so once it is there the
    // whole log can be compared.
    EXPECT_EQ(log, "Scanning /mnt/ext1\nBook 1/1: /mnt/ext1/Books/new.fb2\nFound 1 books\nScan finished\n"
                   "Exit library refresh finished (status=0)\n");
    EXPECT_EQ(app.root().mode("library-exit-scan.log"), 0600u);
}

}  // namespace
