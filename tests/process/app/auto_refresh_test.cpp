// The library refresh that the servers' changes start, seen from the open
// application: the cards tell when it has ended, and the toolbar's refresh
// waits for it instead of running a second scanner beside it.
#include "app_support.hpp"

#include "support/install_root.hpp"
#include "support/scanner_runs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

class AutomaticRefresh : public testing::Test {
protected:
    AutomaticRefresh() : app(apptest::Network::connected)
    {
        app.configure("ftp_auth=anonymous\n");
        qgtest::write_file(upload.path("new.epub"), "a new book\n");
        options.env["QG_SCANNER_RUNS"] = upload.path("runs");
    }

    // Once the FTP card shows RUNNING, a book goes in over FTP.
    void send_book_when_running()
    {
        ASSERT_TRUE(qgtest::eventually(
            [&] { return apptest::shows(apptest::last_frame(app.display_list()), "RUNNING"); }, std::chrono::seconds(20)));
        auto sent = qgtest::run(app.in_network(
            {"curl", "-sS", "--max-time", "20", "-T", upload.path("new.epub"), "ftp://10.213.0.1:2121/new.epub"}));
        ASSERT_EQ(sent.status, 0) << sent.err;
    }

    const std::string start_ftp = apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::start) +
                                  "wait-text 20000 RUNNING\n";
    ReaderApp app;
    qgtest::TempDir upload;
    qgtest::RunOptions options;
};

TEST_F(AutomaticRefresh, TheOpenCardsTellWhenItHasEnded)
{
    std::string shot = upload.path("card.png");
    qgtest::Child& running = app.start(start_ftp + "wait-text 30000 Library refreshed: 1 new file.\nscreenshot " +
                                           shot + "\n" + apptest::tap(ControlId::ssh_tab) + "wait 100\n",
                                       options);
    send_book_when_running();
    auto r = running.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    EXPECT_TRUE(apptest::shows(apptest::frame_at(list, "screenshot " + shot), "Library refreshed: 1 new file."));
    // Both cards, as for a refresh the owner started.
    EXPECT_TRUE(apptest::shows(apptest::last_frame(list), "Library refreshed: 1 new file."));
    EXPECT_FALSE(qgtest::scanner_runs(upload.path("runs")).empty());
    EXPECT_NE(app.root().read("library-auto-scan.log").find("Book 1/1: /mnt/ext1/new.epub\n"), std::string::npos);
}

TEST_F(AutomaticRefresh, TheToolbarsRefreshWaitsForIt)
{
    // Ten books at 400 ms each: the automatic scan runs four seconds, and
    // the toolbar's refresh is tapped once it has started.
    for (int i = 0; i < 10; ++i)
        qgtest::write_file(app.reader().storage("Books/" + std::to_string(i) + ".epub"), "book");
    options.env["QG_SCANNER"] = "slow";
    options.env["QG_SCANNER_STEP_MS"] = "400";
    std::string cue = upload.path("automatic-scan-runs");
    qgtest::Child& running = app.start(start_ftp + "wait-file 30000 " + cue + "\n" +
                                           apptest::tap(ControlId::refresh_library) +
                                           "wait-text 60000 Library refresh finished. Open Library to see changes.\n",
                                       options);
    send_book_when_running();
    ASSERT_TRUE(qgtest::eventually([&] { return qgtest::scanner_runs(upload.path("runs")).size() == 1; }, std::chrono::seconds(30)));
    qgtest::write_file(cue, "");
    auto r = running.wait(std::chrono::seconds(90));
    EXPECT_EQ(r.status, 0) << r.err;
    auto runs = qgtest::scanner_runs(upload.path("runs"));
    ASSERT_GE(runs.size(), 2u);
    // The application's scan started only once the automatic one had ended.
    EXPECT_NE(runs[0].end, 0);
    EXPECT_GE(runs[1].start, runs[0].end);
    EXPECT_NE(app.root().read("library-scan.log").find("Scan finished"), std::string::npos);
    EXPECT_NE(app.root().read("library-auto-scan.log").find("Automatic library refresh of 1 changes finished (status=0)"),
              std::string::npos);
}

}  // namespace
