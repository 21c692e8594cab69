// The emulated platform as an application sees it, through the probe
// program and scripts.
#include "support/display_list.hpp"
#include "support/install_root.hpp"
#include "support/scripted_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using qgtest::DisplayList;
using qgtest::ScriptedRun;

namespace {

// Runs a small probe program against the emulated InkView library, with a script playing the user.
// The probe's argument picks what it does: events, timers, keyboard, dialogs or draw. Results are
// read from three places: the lines the probe prints, the emulator's messages on stderr, and the
// display list, a record of calls and events in order. The drawing test also measures the pixels
// of a screenshot. Two parameterized suites cover device profiles with faults and scripts that
// fail.
std::string probe() { return std::string(QG_TEST_DOUBLE_DIR) + "/inkview-probe"; }

// A newline ends a line and does not start another: "a\nb\n" gives two entries, while the empty
// line in "a\n\nb" is kept. Text without a final newline still gives its last line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::vector<std::string> kinds(const DisplayList& list)
{
    std::vector<std::string> out;
    for (const auto& r : list)
        out.push_back(r.kind);
    return out;
}

TEST(InkViewMain, DeliversInitAndShowThenTheScriptAndExitOnceAfterCloseApp)
{
    ScriptedRun run;
    auto result = qgtest::run({probe(), "events"},
                              run.options("tap 10 20\nkey 30\norientation 1448 1072\nhide\nshow\nforeground\n"
                                          "background\nevent 36\nevent 38\nevent 43 1 2\ninit\nkey 158\ntap 5 5\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    // The first two events come before any script line. After that the output follows the script:
    // tap gives 29, key 25, orientation 32 with the new screen size, hide 24, show 23, foreground
    // 151 and background 152.
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{"event 21 0 0", "event 23 0 0", "event 29 10 20", "event 25 30 0",
                                        "event 32 0 0", "screen 1448 1072", "event 24 0 0", "event 23 0 0",
                                        "event 151 0 0", "event 152 0 0", "event 36 0 0", "event 38 0 0",
                                        "event 43 1 2", "event 21 0 0", "event 25 158 0", "event 22 0 0",
                                        "main returned"}));
    // The tap after the close never ran.
    EXPECT_NE(result.err.find("the application closed before line 13"), std::string::npos) << result.err;
    DisplayList list = run.display_list();
    // There are two close records but only one event 22 in the output: closing again does not send
    // the exit event again.
    EXPECT_EQ(qgtest::records_of(list, "close").size(), 2u);
    EXPECT_EQ(list.back().kind, "event");
    EXPECT_EQ(list.back().fields, (std::vector<std::string>{"22", "0", "0"}));
}

TEST(InkViewMain, TheSystemClosingTheApplicationSendsTheExitEvent)
{
    ScriptedRun run;
    // Here the script ends the application, not the probe, and the same event 22 must arrive
    // before main returns.
    auto result = qgtest::run({probe(), "events"}, run.options("exit\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{"event 21 0 0", "event 23 0 0", "event 22 0 0", "main returned"}));
}

TEST(Timers, AreOneShotReplacedByTheirCallbackAndRunWhileEveryDialogIsOpen)
{
    ScriptedRun run;
    // The further 100 ms after the fifth tick give an unwanted sixth one time to show up in the
    // output.
    auto result = qgtest::run({probe(), "timers"}, run.options("wait-text 10000 ticks: 5\nwait 100\nexit\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{"tick 1", "tick 2", "tick 3", "tick 4", "tick 5",
                                                           "main returned"}));
    DisplayList list = run.display_list();
    std::vector<std::string> all = kinds(list);
    // These two loops belong together: each kind was opened and none was closed or cancelled, so
    // the windows were still open while the ticks ran.
    for (const char* open : {"message", "dialog", "keyboard", "progressbar"})
        EXPECT_NE(std::find(all.begin(), all.end(), open), all.end()) << open;
    for (const char* closed : {"message-closed", "dialog-closed", "keyboard-done", "keyboard-cancelled",
                               "progressbar-closed", "progressbar-cancelled"})
        EXPECT_EQ(std::find(all.begin(), all.end(), closed), all.end()) << closed;
    auto timers = qgtest::records_of(list, "timer");
    // The size is checked fatally because the next line reads the second record.
    ASSERT_GE(timers.size(), 3u);
    EXPECT_EQ(timers[1].fields, (std::vector<std::string>{"probe-replaced", "600000"}));
    EXPECT_EQ(qgtest::records_of(list, "timer-cleared").size(), 1u);
}

TEST(OpenKeyboard, TakesAtMostTheLimitAndMayBeOpenedAgainFromItsHandler)
{
    ScriptedRun run;
    // The second keyboard takes 5 bytes: the two-byte character would be
    // the fifth and sixth, so it is left out whole.
    auto result = qgtest::run({probe(), "keyboard"},
                              run.options("type abcdefghijkl\ntype abcd\\xC3\\xA9f\nexit\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    // The first keyboard takes 8 bytes, so "abcdefghijkl" becomes "abcdefgh". In the second,
    // "abcd" uses 4 of 5 bytes and the next character needs 2. The f after it would fit but is not
    // taken either, so typing stops at the first character that does not fit.
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{"first abcdefgh", "canary intact", "second abcd", "main returned"}));
    DisplayList list = run.display_list();
    auto keyboards = qgtest::records_of(list, "keyboard");
    ASSERT_EQ(keyboards.size(), 2u);
    // The second field is the limit and the third the title, so both limits used above can be
    // checked here.
    EXPECT_EQ(keyboards[0].fields, (std::vector<std::string>{"4", "8", "First", "2222"}));
    EXPECT_EQ(keyboards[1].fields, (std::vector<std::string>{"256", "5", "Second", ""}));
    auto done = qgtest::records_of(list, "keyboard-done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].fields, (std::vector<std::string>{"abcdefgh"}));
    // A password is never written down.
    EXPECT_EQ(done[1].fields, (std::vector<std::string>{"****"}));
}

TEST(OpenKeyboard, ACancelGivesTheHandlerNoText)
{
    ScriptedRun run;
    // Only the first keyboard appears in the output: without text the probe's handler does not go
    // on to the second.
    auto result = qgtest::run({probe(), "keyboard"}, run.options("cancel-keyboard\nexit\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{"first (none)", "canary intact", "main returned"}));
}

TEST(Dialogs, HandlersGetTheButtonNumberAndMayOpenTheNextDialog)
{
    ScriptedRun run;
    // The click answers the message and press 2 the first dialog. The second wait-text is needed
    // because the next dialog is opened by the first one's handler, and press 1 is meant for that
    // dialog.
    auto result = qgtest::run({probe(), "dialogs"},
                              run.options("wait-text 1000 A short message\nclick 1 1\npress 2\n"
                                          "wait-text 1000 Opened from the first\npress 1\ncancel-progress\nexit\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{"first dialog 2", "second dialog 1", "progress 1", "main returned"}));
    DisplayList list = run.display_list();
    auto dialogs = qgtest::records_of(list, "dialog");
    ASSERT_EQ(dialogs.size(), 2u);
    // The last two fields are the button labels, in the order press counts them, so press 2 above
    // chose "Cancel". A dialog with one button has an empty last field.
    EXPECT_EQ(dialogs[0].fields,
              (std::vector<std::string>{"1", "Probe updates", "Installed: 1\nAvailable: 2", "Download", "Cancel"}));
    EXPECT_EQ(dialogs[1].fields,
              (std::vector<std::string>{"3", "Again", "Opened from the first dialog's handler", "OK", ""}));
    EXPECT_EQ(qgtest::records_of(list, "message")[0].fields,
              (std::vector<std::string>{"3", "3000", "Quillgate", "A short message"}));
    EXPECT_EQ(qgtest::records_of(list, "progressbar")[0].fields,
              (std::vector<std::string>{"1", "0", "Probe updates", "Checking for updates..."}));
    EXPECT_EQ(qgtest::records_of(list, "progress")[0].fields,
              (std::vector<std::string>{"40", "Downloading 1.2.3: 40 KB"}));
    // The click closed the message; the progress bar closed once, on cancel.
    EXPECT_EQ(qgtest::records_of(list, "message-closed").size(), 1u);
    // Cancelled and closed are different records, so a cancel must leave the first and not the
    // second.
    EXPECT_EQ(qgtest::records_of(list, "progressbar-cancelled").size(), 1u);
    EXPECT_TRUE(qgtest::records_of(list, "progressbar-closed").empty());
}

TEST(Messages, CloseByThemselvesWhenTheirTimeIsUp)
{
    ScriptedRun run;
    // The script never clicks, so only the message's own time can close it. The wait is far longer
    // than the 50 given to the probe, and the closing has to be recorded before the driver's exit.
    auto result = qgtest::run({probe(), "dialogs", "50"}, run.options("wait 1000\nexit\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    DisplayList list = run.display_list();
    EXPECT_LT(qgtest::find_record(list, "message-closed"), qgtest::find_record(list, "driver", "exit"));
}

TEST(Drawing, TheFrameBecomesVisibleOnlyAtFullUpdate)
{
    ScriptedRun run;
    std::string shot = run.file("screen.png");
    auto result = qgtest::run({probe(), "draw"}, run.options("screenshot " + shot + "\nexit\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    // visible_frame leaves out what was drawn after the update, so the fill that the probe draws
    // last is missing from the kinds below.
    DisplayList frame = qgtest::visible_frame(run.display_list());
    EXPECT_EQ(kinds(frame), (std::vector<std::string>{"clear", "caption", "bitmap", "bitmap", "bitmap", "bitmap",
                                                      "bitmap", "dim", "fill", "rect", "fill", "text", "text"}));
    // Shapes start with x, y, width and height, followed by the colour. The clear covers the whole
    // 1072 by 1448 screen, and the caption's 84 is the height the default profile reports.
    EXPECT_EQ(frame[0].fields, (std::vector<std::string>{"0", "0", "1072", "1448", "ffffff"}));
    EXPECT_EQ(frame[1].fields, (std::vector<std::string>{"300", "0", "472", "84", "34", "Probe"}));
    EXPECT_EQ(frame[7].fields, (std::vector<std::string>{"80", "12", "60", "60", "ffffff"}));
    EXPECT_EQ(frame[10].fields, (std::vector<std::string>{"360", "200", "100", "100", "aaaaaa"}));
    EXPECT_EQ(frame[11].fields,
              (std::vector<std::string>{"40", "400", "600", "300", "000000", "32", "1",
                                        "First line\nThe second line is long enough to wrap inside its box"}));
    EXPECT_EQ(frame[12].fields,
              (std::vector<std::string>{"40", "800", "600", "100", "555555", "48", "1", "Large grey"}));

    qgtest::GreyPicture picture = qgtest::read_png(shot);
    // The sizes are fatal checks because the counts below use fixed coordinates on this screen.
    ASSERT_EQ(picture.width, 1072);
    ASSERT_EQ(picture.height, 1448);
    // count takes a rectangle and a range of grey, both ends included. A full match equals the
    // area: the fill aaaaaa is 170, so 100 by 100 pixels must be 170.
    EXPECT_EQ(picture.count(40, 200, 100, 100, 0, 0), 100 * 100);        // black fill
    // The frame is one pixel wide, which leaves 100 - 2 = 98 white pixels in each direction.
    EXPECT_EQ(picture.count(201, 201, 98, 98, 255, 255), 98 * 98);       // inside the frame
    EXPECT_EQ(picture.count(200, 200, 100, 1, 0, 0), 100);               // the frame's top
    EXPECT_EQ(picture.count(360, 200, 100, 100, 170, 170), 100 * 100);   // light grey
    EXPECT_EQ(picture.count(500, 200, 100, 100, 255, 255), 100 * 100);   // drawn after the update
    // Anti-aliased text: full ink, partial ink and paper, on three lines as
    // the second wraps; nothing below the third.
    int line = 37;  // DejaVu Sans at 32 pixels
    // The rows start at 400, 437 and 474. Each must have nearly black pixels for the strokes and
    // middle greys for their smoothed edges.
    for (int row = 0; row < 3; ++row) {
        EXPECT_GT(picture.count(40, 400 + row * line, 600, line, 0, 17), 50) << row;
        EXPECT_GT(picture.count(40, 400 + row * line, 600, line, 34, 221), 50) << row;
    }
    // Starts at 400 + 3 * 37 + 4 = 515 and runs to the bottom of the box at 700. The 4 pixels
    // leave a small gap under the third row.
    EXPECT_EQ(picture.count(40, 400 + 3 * line + 4, 600, 300 - 3 * line - 4, 0, 254), 0);
    // The grey text is the grey of 0x555555 at its darkest.
    EXPECT_GT(picture.count(40, 800, 600, 100, 85, 85), 50);
    // Text in 555555 may be 85 (0x55) or lighter, so a darker pixel would mean the wrong colour.
    EXPECT_EQ(picture.count(40, 800, 600, 100, 0, 84), 0);
    // The caption's title, centred, and its rule; the dimmed refresh icon
    // has no full black left.
    EXPECT_GT(picture.count(300 + 472 / 2 - 60, 10, 120, 64, 0, 0), 50);
    // The rule fills rows 82 and 83, the last two of the 84 pixel caption, over the full width of
    // the screen.
    EXPECT_EQ(picture.count(0, 82, 1072, 2, 0, 0), 2 * 1072);
    EXPECT_EQ(picture.count(80, 12, 60, 60, 0, 119), 0);
    // The icon beside the dimmed one still has black pixels, so the dimming stayed inside its
    // rectangle.
    EXPECT_GT(picture.count(20, 12, 60, 60, 0, 0), 50);
}

TEST(Drawing, OnlyFullUpdateChangesWhatIsOnScreen)
{
    ScriptedRun run;
    std::string shot = run.file("screen.png");
    auto result = qgtest::run({probe(), "draw"}, run.options("screenshot " + shot + "\nexit\n"));
    ASSERT_EQ(result.status, 0) << result.err;
    DisplayList list = run.display_list();
    // One update, and the fill after it is recorded but not visible above.
    EXPECT_EQ(qgtest::records_of(list, "update").size(), 1u);
    // The record right after the only update is the fill at x 500, the place where the screenshot
    // above is still white.
    std::size_t update = qgtest::find_record(list, "update");
    ASSERT_LT(update + 1, list.size());
    EXPECT_EQ(list[update + 1].kind, "fill");
    EXPECT_EQ(list[update + 1].fields[0], "500");
}

// An empty profile or fault string leaves its environment variable unset, so the emulator uses its
// default.
struct DeviceCase {
    std::string profile;
    std::string faults;
    std::vector<std::string> expected;  // lines the probe must print
};

class Device : public testing::TestWithParam<DeviceCase> {};

TEST_P(Device, ReportsTheProfileWithTheFaultsAskedFor)
{
    ScriptedRun run;
    qgtest::RunOptions options;
    if (!GetParam().profile.empty())
        options.env["QG_EMU_PROFILE"] = GetParam().profile;
    if (!GetParam().faults.empty())
        options.env["QG_EMU_FAULTS"] = GetParam().faults;
    auto result = qgtest::run({probe(), "draw"}, run.options("exit\n", options));
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> out = lines(result.out);
    // Each expected line must match a whole output line, at any position. Other output is ignored,
    // so a case lists only what its profile or fault changes, plus what should have stayed the
    // same.
    for (const std::string& line : GetParam().expected)
        EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line << "\n" << result.out;
}

// The first case shows that the default is the Verse Pro. Faults touch one thing at a time: with
// the refresh bitmap missing, home keeps its 60 by 60, and an unsupported model leaves the
// firmware as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, Device,
    testing::Values(
        DeviceCase{"", "",
                   {"model PocketBook Verse Pro (PB634)", "firmware U634.6.10.1142", "screen 1072 1448", "caption 84",
                    "indents 12 12", "unknown theme key 77", "panel 1", "panel 0", "default font DejaVuSans",
                    "resource home 60 60", "resource info 60 60", "fonts open"}},
        DeviceCase{"inkpad4", "", {"model PocketBook InkPad 4 (PB743G)", "firmware U743G.6.11.1034", "screen 1404 1872",
                                   "caption 104", "resource refresh 76 76"}},
        DeviceCase{"era", "", {"model PB700", "screen 1264 1680"}},
        DeviceCase{"touch-hd3", "", {"model PocketBook 632", "firmware U632.6.11.0923"}},
        DeviceCase{"", "missing-bitmap=refresh", {"resource refresh missing", "resource home 60 60"}},
        DeviceCase{"", "tall-bitmap=info", {"resource info 60 85", "resource home 60 60"}},
        DeviceCase{"", "negative-indent=left", {"indents -1 12"}},
        DeviceCase{"", "negative-indent=right", {"indents 12 -1"}},
        DeviceCase{"", "font-fail", {"font failed"}},
        DeviceCase{"", "font-fail=2", {"font failed"}},
        DeviceCase{"", "unsupported-model", {"model PocketBook 626 Plus", "firmware U634.6.10.1142"}},
        DeviceCase{"", "unsupported-firmware", {"model PocketBook Verse Pro (PB634)", "firmware U634.6.8.2390"}}));

// The message starts at the line number. The test adds the prefix with the script's path, which is
// different for each run.
struct FailedScript {
    std::string script;
    std::string message;
};

class ScriptFailure : public testing::TestWithParam<FailedScript> {};

TEST_P(ScriptFailure, EndsTheRunWithItsOwnStatusAfterTheApplicationClosed)
{
    ScriptedRun run;
    auto result = qgtest::run({probe(), "events"}, run.options(GetParam().script));
    // The probe itself ends normally here, as its last line shows, so 86 comes from the emulator
    // and tells a broken script from an application's failure.
    EXPECT_EQ(result.status, 86);
    EXPECT_NE(result.err.find("inkview emulator: " + run.file("script") + ": " + GetParam().message),
              std::string::npos)
        << result.err;
    // The application still got its exit event.
    EXPECT_NE(result.out.find("event 22 0 0\nmain returned\n"), std::string::npos) << result.out;
    EXPECT_EQ(qgtest::records_of(run.display_list(), "error").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptFailure,
    testing::Values(FailedScript{"wait-text 50 Nowhere\n", "line 1: \"Nowhere\" was not on screen within 50 ms"},
                    FailedScript{"show\ntype abc\n", "line 2: no keyboard is open: type abc"},
                    FailedScript{"press 1\n", "line 1: no dialog with a button 1 is open: press 1"},
                    FailedScript{"cancel-progress\n", "line 1: no progress bar is open"},
                    FailedScript{"tap 1\n", "line 1: missing number: tap 1"}));

TEST(Emulator, RefusesAnUnknownProfile)
{
    ScriptedRun run;
    qgtest::RunOptions options;
    options.env["QG_EMU_PROFILE"] = "kindle";
    auto result = qgtest::run({probe(), "events"}, run.options("exit\n", options));
    EXPECT_EQ(result.status, 86);
    // The whole of stderr is compared, so a new profile also has to be added to this list. Empty
    // output shows that the probe got no event before the refusal.
    EXPECT_EQ(result.err,
              "inkview emulator: unknown profile \"kindle\" (known: verse-pro, touch-hd3, era, inkpad4)\n");
    EXPECT_EQ(result.out, "");
}

}  // namespace
