// quillgate.app from start to close: its standard-error lines, the readers
// and themes it refuses, settings it cannot load, and the exit statuses.
#include "app_support.hpp"

#include "support/install_root.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

// Plays short scripts of steps to the application on a test reader and judges what comes back: the
// exit status and standard error, the records in the display list, and the files in the
// installation root. Failures are set up before the run, by a QG_EMU_FAULTS value or a
// hand-written quillgate.conf. The display list is read after run() returns and belongs to the
// latest run. Helpers flatten dialog records into strings and build the expected settings dialog,
// so that a whole dialog is compared at once.
std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa" in
    // "aaa" gives 2.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(AppStart, TellsWhatRunsWhereAndLogsEachEventOfItsLife)
{
    ReaderApp app;
    // 33 taps on no control: only the first 32 are logged.
    std::string taps;
    for (int i = 0; i < 33; ++i)
        taps += "tap 500 1400\n";
    // Waiting for the SSH card first keeps the taps from arriving before there is a screen. Key 30
    // and event 99 must leave no line of their own, since the pattern below has no place for one.
    auto r = app.run("wait-text 5000 SSH daemon\n" + taps + "key 30\nevent 99\nkey 158\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string pid = "pid=\\d+";
    // The day may be padded with a space, so " 7" and "17" both fit. Foreground turns from 0 to 1
    // within event 23, and the events after it begin with 1.
    std::regex start("Quillgate 0\\.3\\.1 \\(pocketbook-armv7-softfp\\) build [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
                     "\\d\\d:\\d\\d:\\d\\d " + pid + "\n"
                     "UI event 21 begin " + pid + " foreground=0 editor=0\n"
                     "Device: PocketBook Verse Pro \\(PB634\\) firmware: U634\\.6\\.10\\.1142 API: 610\n"
                     "UI event 21 end foreground=0\n"
                     "UI event 23 begin " + pid + " foreground=0 editor=0\n"
                     "UI event 23 end foreground=1\n"
                     "(UI event 29 begin " + pid + " foreground=1 editor=0\nUI event 29 end foreground=1\n){32}"
                     "UI event 22 begin " + pid + " foreground=1 editor=0\n"
                     "Exit library refresh handed off; see library-exit-scan.log.\n"
                     "UI event 22 end foreground=1\n");
    // regex_match must consume the whole of standard error, so a stray or missing line fails here,
    // not just a wrong one.
    EXPECT_TRUE(std::regex_match(r.err, start)) << r.err;
    EXPECT_EQ(count(r.err, "UI event 29 begin"), 32u);

    auto list = app.display_list();
    auto timers = qgtest::records_of(list, "timer");
    ASSERT_FALSE(timers.empty());
    EXPECT_EQ(timers[0].fields, (std::vector<std::string>{"quillgate-status", "1000"}));
    // find_record gives list.size() when nothing matches: unequal means the record is there,
    // equal, as in the tests below, that it is absent.
    EXPECT_NE(qgtest::find_record(list, "timer-cleared", "quillgate-status"), list.size());
    EXPECT_NE(qgtest::find_record(list, "close"), list.size());
    auto frame = apptest::last_frame(list);
    EXPECT_TRUE(apptest::shows(frame, "Quillgate"));
    EXPECT_TRUE(apptest::shows(frame, "STOPPED"));
}

TEST(AppStart, RefusesAReaderItDoesNotKnow)
{
    for (const char* fault : {"unsupported-model", "unsupported-firmware"}) {
        // A new reader for each fault, so the check for a leftover log cannot see files of the
        // round before.
        ReaderApp app;
        qgtest::RunOptions options;
        options.env["QG_EMU_FAULTS"] = fault;
        auto r = app.run("wait 100\n", options);
        EXPECT_EQ(r.status, 1) << fault << r.err;
        auto messages = qgtest::records_of(app.display_list(), "message");
        ASSERT_EQ(messages.size(), 1u) << fault;
        EXPECT_EQ(messages[0].fields, (std::vector<std::string>{"3", "3000", "Quillgate",
                                                                "Unknown model or unsupported firmware API. See "
                                                                "the installation guide."}));
        EXPECT_EQ(qgtest::find_record(app.display_list(), "update"), app.display_list().size());
        // Nothing was copied in a run that never started: no refresh follows.
        EXPECT_EQ(r.err.find("Exit library refresh"), std::string::npos) << r.err;
        EXPECT_FALSE(app.root().exists("library-exit-scan.log"));
    }
}

TEST(AppStart, ClosesOnAThemeWithoutItsToolbar)
{
    ReaderApp app;
    qgtest::RunOptions options;
    options.env["QG_EMU_FAULTS"] = "missing-bitmap=ci_diagnostic";
    auto r = app.run("wait 100\n", options);
    // Unlike the refused reader, which ends with 1, this run ends with 0 although it shows nothing
    // but the message.
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    auto messages = qgtest::records_of(list, "message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].fields.back(), "The current theme is missing native toolbar resources.");
    EXPECT_EQ(qgtest::find_record(list, "update"), list.size());
    EXPECT_EQ(r.err.find("Exit library refresh"), std::string::npos) << r.err;
}

// The dialogs shown, as "ICON|TITLE|TEXT|BUTTON1|BUTTON2".
std::vector<std::string> dialogs(const qgtest::DisplayList& list)
{
    std::vector<std::string> shown;
    for (const auto& r : qgtest::records_of(list, "dialog")) {
        std::string joined;
        // The bar is added once something is joined: "3" and "Quillgate" become "3|Quillgate".
        for (const auto& field : r.fields)
            joined += (joined.empty() ? "" : "|") + field;
        shown.push_back(joined);
    }
    return shown;
}

std::string unloadable(const std::string& aside)
{
    return "3|Quillgate|The settings file quillgate.conf cannot be used:\ninvalid or duplicate config setting on "
           "line 2:\nssh_port=22\n\nUse defaults moves it aside as " + aside + " in the app folder, where you can correct it "
           "over USB, and starts with the default settings. Close leaves it as it is.|Use defaults|Close";
}

TEST(AppStart, TellsWhySettingsCannotBeLoadedAndClosesWhenAsked)
{
    ReaderApp app;
    app.configure("# by hand\nssh_port=22\n");
    auto r = app.run("wait 200\npress 2\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\nquillgate: invalid unprivileged port: 22\n"), std::string::npos) << r.err;
    auto list = app.display_list();
    EXPECT_EQ(dialogs(list), std::vector<std::string>{unloadable("quillgate.conf.bad")});
    EXPECT_EQ(qgtest::find_record(list, "update"), list.size());
    EXPECT_EQ(app.root().read("quillgate.conf"), "# by hand\nssh_port=22\n");
    EXPECT_FALSE(app.root().exists("quillgate.conf.bad"));
    EXPECT_EQ(r.err.find("Exit library refresh"), std::string::npos) << r.err;

    // The system closing the application meanwhile is no choice either.
    r = app.run("wait 200\nexit\n");
    // The same outcome as after Close: status 1 and a file with its bytes unchanged.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(app.root().read("quillgate.conf"), "# by hand\nssh_port=22\n");
}

TEST(AppStart, SetsUnloadableSettingsAsideUnderAFreeNameAndStartsWithTheDefaults)
{
    ReaderApp app;
    // Takes the first name in advance, so the application has to go on to quillgate.conf.bad-2.
    app.root().write("quillgate.conf.bad", "kept from before\n");
    app.configure("# by hand\nssh_port=22\n");
    auto r = app.run("wait 200\npress 1\nwait-text 5000 SSH daemon\n" + apptest::tap(ControlId::ftp_tab) +
                     "wait-text 5000 FTP daemon\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    EXPECT_EQ(dialogs(list), std::vector<std::string>{unloadable("quillgate.conf.bad-2")});
    // Starting with the defaults writes no new quillgate.conf.
    EXPECT_FALSE(app.root().exists("quillgate.conf"));
    EXPECT_EQ(app.root().read("quillgate.conf.bad"), "kept from before\n");
    EXPECT_EQ(app.root().read("quillgate.conf.bad-2"), "# by hand\nssh_port=22\n");
    EXPECT_EQ(app.root().mode("quillgate.conf.bad-2"), 0600u);
    auto ssh = apptest::frame_at(list, "wait-text 5000 SSH daemon");
    EXPECT_TRUE(apptest::shows(ssh, "SSH port: 2222    Edit"));
    EXPECT_TRUE(apptest::shows(ssh, "Using default settings. The old file is quillgate.conf.bad-2 in the app folder."));
    // The last frame is the FTP card, opened by the tap: this message stays when the card changes.
    EXPECT_TRUE(apptest::shows(apptest::last_frame(list),
                               "Using default settings. The old file is quillgate.conf.bad-2 in the app folder."));
    EXPECT_NE(r.err.find("Exit library refresh handed off"), std::string::npos) << r.err;
}

}  // namespace
