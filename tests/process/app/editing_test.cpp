// Editing on the reader: each keyboard as it opens, ports, the passive
// range and the folder as they reach the settings file, the password flow
// with every way it can end, and the lock while a service runs.
#include "app_support.hpp"

#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

// The text has 22 characters, well above the minimum of 12. The password test searches everything
// drawn for "reader password", so another value here must keep those words or that search can no
// longer catch a leak.
const std::string kPassword = "a long reader password";

// Returns the fields of each keyboard in the order they opened, so an index counts openings across
// the whole script, cancelled and refused edits included. As the expectations below show, the
// third field is the title and the fourth the text the keyboard starts with.
std::vector<std::vector<std::string>> keyboards(const qgtest::DisplayList& list)
{
    std::vector<std::vector<std::string>> found;
    for (const auto& r : qgtest::records_of(list, "keyboard"))
        found.push_back(r.fields);
    return found;
}

// What the screen showed under the n-th keyboard when it opened.
qgtest::DisplayList under_keyboard(const qgtest::DisplayList& list, std::size_t n)
{
    // n counts down on keyboard records only, because && skips the decrement for other kinds: with
    // n = 1 the first keyboard lowers it to 0 and the second one matches. The list is cut just
    // before that record, so the frame holds only what was drawn earlier.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].kind == "keyboard" && n-- == 0)
            return qgtest::visible_frame(qgtest::DisplayList(list.begin(), list.begin() + static_cast<long>(i)));
    // Several callers expect a text to be absent, which an empty list would satisfy, so running
    // out of keyboards is recorded as a failure here.
    ADD_FAILURE() << "fewer keyboards opened";
    return {};
}

// Mixes refused, cancelled and accepted edits in one run, then checks what the keyboards were
// prefilled with, the settings file and the last frame. A refused value must leave the earlier one
// in place.
TEST(Editing, SavesPortsAndTheFolderAndRefusesWhatTheSettingsCannotHold)
{
    ReaderApp app;
    // The passive range is left out, so it starts from the defaults, 50000 to 50009.
    app.configure("bind_address=127.0.0.1\nssh_port=2222\nftp_port=2121\n");
    ::mkdir(app.reader().storage("Books").c_str(), 0700);
    // 0999 counts as 999 and falls below 1024, while 01024 is accepted and stored as 1024. 3021 is
    // refused as the first passive port because the FTP port was set to 3021 a few steps earlier.
    // The tab and the space around the folder are dropped before it is saved.
    auto r = app.run(apptest::tap(ControlId::ssh_port) + "type 0999\n" +
                     "wait-text 5000 Port must be a number between 1024 and 65535.\n" +
                     apptest::tap(ControlId::ssh_port) + "cancel-keyboard\nwait-text 5000 Edit cancelled.\n" +
                     apptest::tap(ControlId::ssh_port) + "type 01024\nwait-text 5000 SSH port: 1024    Edit\n" +
                     apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::ftp_port) + "type 3021\n" +
                     apptest::tap(ControlId::ftp_passive_min) + "type 40000\n" +
                     apptest::tap(ControlId::ftp_passive_max) + "type 40009\nwait-text 5000 to 40009\n" +
                     apptest::tap(ControlId::ftp_passive_min) + "type 3021\n" +
                     "wait-text 5000 service and passive ports must not overlap\n" +
                     apptest::tap(ControlId::ftp_root) + "type \\t/mnt/ext1/Books \n" +
                     "wait-text 5000 Starting folder: /mnt/ext1/Books\n" + apptest::tap(ControlId::ftp_root) +
                     "type Books\nwait-text 5000 directories must be absolute paths without newlines\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    auto opened = keyboards(list);
    // Three edits of the SSH port, one of the FTP port, three of the passive ports and two of the
    // folder make nine. ASSERT ends the test on any other count, since the lines below index into
    // the list.
    ASSERT_EQ(opened.size(), 9u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{"4", "4095", "SSH port", "2222"}));
    EXPECT_EQ(opened[3], (std::vector<std::string>{"4", "4095", "FTP port", "2121"}));
    EXPECT_EQ(opened[4], (std::vector<std::string>{"4", "4095", "First passive port", "50000"}));
    // The first port has just moved from 50000 to 40000 and the last still stands at 50009: a
    // first port that stays below the last leaves it alone. Typing 40009 then narrows the range.
    EXPECT_EQ(opened[5], (std::vector<std::string>{"4", "4095", "Last passive port", "50009"}));
    EXPECT_EQ(opened[7], (std::vector<std::string>{"0", "4095", "FTP starting folder", "/mnt/ext1"}));
    // The second folder keyboard opens with the trimmed path, so it is filled from the accepted
    // value and not from the text as typed.
    EXPECT_EQ(opened[8][3], "/mnt/ext1/Books");
    std::string saved = app.root().read("quillgate.conf");
    // The newlines on both sides make each entry match a whole line: ssh_port=01024 or
    // ssh_port=10240 would not pass.
    for (const char* line : {"\nssh_port=1024\n", "\nftp_port=3021\n", "\npasv_min=40000\n", "\npasv_max=40009\n",
                             "\nftp_root=/mnt/ext1/Books\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
    auto frame = apptest::last_frame(list);
    EXPECT_TRUE(apptest::shows(frame, "Port: 3021"));
    // The refused 3021 has left the first passive port at 40000.
    EXPECT_TRUE(apptest::shows(frame, "Passive: 40000"));
    EXPECT_EQ(app.root().mode("quillgate.conf"), 0600u);
}

// Moving the passive range: the first port carries the last along with the
// range's width, the last port alone widens or narrows it, whichever is
// typed first. A port typed as it was changes nothing and says so.
TEST(Editing, MovesThePassiveRangeWhicheverPortIsTypedFirst)
{
    ReaderApp app;
    app.configure("bind_address=127.0.0.1\n");
    const std::string first = apptest::tap(ControlId::ftp_passive_min);
    const std::string last = apptest::tap(ControlId::ftp_passive_max);
    // From 50000-50009, typing 60000 passes the last port, so the range moves to 60000-60009 with
    // its width of 9. 50000 and then 50009 bring it back. Next the last port goes first: 60009
    // widens the range to 50000-60009, and 60000, still below the last port, narrows it to
    // 60000-60009. 40009 lies below the first port, which follows to 40000. 65530 would put the
    // last port at 65539, so it stops at 65535.
    auto r = app.run(apptest::tap(ControlId::ftp_tab) + first + "type 60000\nwait-text 5000 to 60009\nwait 1\n" +
                     last + "type 60009\nwait-text 5000 Settings unchanged.\nwait 2\n" + first + "type 50000\n" +
                     "wait-text 5000 Passive: 50000\n" + last + "type 50009\nwait-text 5000 to 50009\n" +
                     last + "type 60009\nwait-text 5000 to 60009\nwait 3\n" + first + "type 60000\n" +
                     "wait-text 5000 Passive: 60000\nwait 4\n" +
                     // Below the first port, the last carries the first down.
                     last + "type 40009\nwait-text 5000 Passive: 40000\nwait 5\n" +
                     // At the top of the port range the width gives way.
                     first + "type 65530\nwait-text 5000 Passive: 65530\nwait 6\n" +
                     first + "type 2121\nwait-text 5000 service and passive ports must not overlap\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    struct Range {
        const char* step;
        const char* first;
        const char* last;
        const char* message;
    };
    constexpr const char* saved_message = "Settings saved.";
    // The numbered waits differ in length so that each is a distinct script line, by which
    // frame_at finds the screen at that step.
    for (Range range : {Range{"wait 1", "Passive: 60000", "to 60009", saved_message},
                        Range{"wait 2", "Passive: 60000", "to 60009", "Settings unchanged."},
                        Range{"wait 3", "Passive: 50000", "to 60009", saved_message},
                        Range{"wait 4", "Passive: 60000", "to 60009", saved_message},
                        Range{"wait 5", "Passive: 40000", "to 40009", saved_message},
                        Range{"wait 6", "Passive: 65530", "to 65535", saved_message}}) {
        auto frame = apptest::frame_at(list, range.step);
        EXPECT_TRUE(apptest::shows(frame, range.first)) << range.step;
        EXPECT_TRUE(apptest::shows(frame, range.last)) << range.step;
        EXPECT_TRUE(apptest::shows(frame, range.message)) << range.step;
    }
    std::string saved = app.root().read("quillgate.conf");
    // The refused 2121 was typed last, so the file must still hold the range from step 6.
    EXPECT_NE(saved.find("\npasv_min=65530\npasv_max=65535\n"), std::string::npos) << saved;
}

TEST(Editing, RefusesAStartingFolderThatCannotServe)
{
    ReaderApp app;
    app.configure("bind_address=127.0.0.1\n");
    // What lies under storage() appears to the application below /mnt/ext1, so the paths typed in
    // the script have their counterparts here, except Magazines, which does not exist.
    qgtest::write_file(app.reader().storage("notes.txt"), "notes\n");
    ::mkdir(app.reader().storage("Books").c_str(), 0700);
    // The target is relative to the link, so Shelf leads to the real Books folder and is refused
    // only for being a link. If the link were not made, the script would meet the message for a
    // missing folder instead.
    ASSERT_EQ(::symlink("Books", app.reader().storage("Shelf").c_str()), 0);
    const std::string folder = apptest::tap(ControlId::ftp_root);
    auto r = app.run(apptest::tap(ControlId::ftp_tab) + folder + "type /mnt/ext1/Magazines\n" +
                     "wait-text 5000 No such folder. Check the path, or create the folder first.\n" + folder +
                     "type /mnt/ext1/notes.txt\nwait-text 5000 That is a file. Choose a folder.\n" + folder +
                     "type /mnt/ext1/Shelf\nwait-text 5000 That is a link. Choose the folder it points to.\n" +
                     folder + "type /mnt/ext1/Books/\nwait-text 5000 Settings saved.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    // The slash at the end is kept as typed, both on the card and in the file.
    EXPECT_TRUE(apptest::shows(apptest::frame_at(list, "wait-text 5000 Settings saved."),
                               "Starting folder: /mnt/ext1/Books/"));
    EXPECT_NE(app.root().read("quillgate.conf").find("\nftp_root=/mnt/ext1/Books/\n"), std::string::npos);
}

TEST(Editing, SetsAPasswordOnlyWhenTypedTwiceAlike)
{
    ReaderApp app;
    const std::string set = apptest::tap(ControlId::ftp_set_password);
    // "short" has 5 characters. The password with a line break has 23, so only the break can be at
    // fault, and 1025 letters are one byte over the limit. The entry ending in "!" differs from
    // the first in that one character. After the cancelled confirmation the card must still say
    // that no password is set: the first entry alone saves nothing.
    auto r = app.run(apptest::tap(ControlId::ftp_tab) + set + "type short\n" +
                     "wait-text 5000 Use at least 12 characters, without line breaks.\n" + set +
                     "type " + kPassword + "\\n\nwait-text 5000 Use at least 12 characters, without line breaks.\n" +
                     set + "type " + std::string(1025, 'p') +
                     "\nwait-text 5000 Use at most 1024 bytes; accented and other letters take 2 to 4 each.\n" +
                     set + "type " + kPassword + "\ntype " + kPassword + "!\n" +
                     "wait-text 5000 Passwords did not match; password unchanged.\n" + set + "type " + kPassword +
                     "\ncancel-keyboard\nwait-text 5000 Edit cancelled.\n" + "wait-text 100 Password: not set\n" +
                     set + "type " + kPassword + "\ntype " + kPassword + "\nwait-text 5000 Password saved.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    auto opened = keyboards(list);
    // The three entries refused at once open one keyboard each; the mismatch, the cancelled
    // confirmation and the success open two each, which makes 3 + 6 = 9.
    ASSERT_EQ(opened.size(), 9u);
    // The limit of 1025 is one above the 1024 bytes allowed, so an entry that is too long can
    // arrive and be refused, rather than be cut to a length that passes.
    EXPECT_EQ(opened[0], (std::vector<std::string>{"256", "1025", "New password (12+ characters)", ""}));
    EXPECT_EQ(opened[4], (std::vector<std::string>{"256", "1025", "Confirm new password", ""}));
    // A keyboard never opens over what an earlier attempt was told.
    EXPECT_FALSE(apptest::shows(under_keyboard(list, 4), "Use at most 1024 bytes; accented and other letters take 2 to 4 each."));
    // Keyboard 5 opens the attempt after the mismatch, and keyboard 7 the one after the cancelled
    // confirmation.
    EXPECT_FALSE(apptest::shows(under_keyboard(list, 5), "Passwords did not match; password unchanged."));
    EXPECT_FALSE(apptest::shows(under_keyboard(list, 7), "Edit cancelled."));
    EXPECT_TRUE(apptest::shows(apptest::last_frame(list), "Password: configured"));
    EXPECT_EQ(app.root().mode("state/ftp-password.hash"), 0600u);
    // A password set on the FTP card goes into its own file and must not create this one.
    EXPECT_FALSE(app.root().exists("state/password.hash"));
    // What the application drew and the keyboards told never holds the
    // typed text (the script's own lines do).
    for (const auto& rec : list)
        for (const auto& field : rec.fields)
            EXPECT_TRUE(rec.kind == "driver" || field.find("reader password") == std::string::npos) << rec.kind;
}

TEST(Editing, AsksForAPasswordAtStartAndLocksARunningService)
{
    ReaderApp app(apptest::Network::connected);
    // No password exists yet, so with this setting Start cannot go straight ahead.
    app.configure("auth=password\n");
    // Start asks for the password first and starts once it is saved; while
    // its verifier is derived, the card says so.
    auto r = app.run(apptest::tap(ControlId::start) + "wait-text 5000 New password (12+ characters)\n" +
                     "type " + kPassword + "\ntype " + kPassword + "\nwait-text 20000 RUNNING\n" +
                     apptest::tap(ControlId::ssh_keys) +
                     "wait-text 5000 Stop this daemon before changing its settings.\n" +
                     apptest::tap(ControlId::ssh_both) + apptest::tap(ControlId::ssh_port) +
                     apptest::tap(ControlId::ssh_set_password) + "wait 100\n" +
                     // FTP's settings stay open while only SSH runs.
                     apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::ftp_anonymous) +
                     "wait-text 5000 Settings saved.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    // These are the new and the confirming keyboard. A third would mean that a tap on the port or
    // the password button got through the lock.
    EXPECT_EQ(keyboards(list).size(), 2u);
    EXPECT_TRUE(apptest::shows(under_keyboard(list, 0), "Set a password; the daemon starts once it is saved."));
    // Everything drawn, in order: the derivation, its end, the start.
    std::vector<std::string> drawn = apptest::texts(list);
    // Gives the position where a text was first drawn, or drawn.size() if it never was.
    auto first = [&](const std::string& text) {
        return std::find(drawn.begin(), drawn.end(), text) - drawn.begin();
    };
    auto saving = first("Saving password\u2026");
    auto saved = first("Password saved.");
    auto started = first("Daemon started.");
    EXPECT_LT(saving, saved);
    EXPECT_LT(saved, started);
    // This closes the chain: a text that was never drawn has the index drawn.size(), so the three
    // comparisons hold together only if all three texts were drawn, in this order.
    EXPECT_LT(started, static_cast<long>(drawn.size()));
    // This wait comes before the switch to the FTP tab, so the frame still shows the SSH card.
    auto running = apptest::frame_at(list, "wait 100");
    EXPECT_TRUE(apptest::shows(running, "Stop this daemon before changing its settings."));
    EXPECT_TRUE(apptest::shows(running, "Use the device account shown above and your Quillgate SSH password."));
    // The running service's controls are drawn disabled.
    for (ControlId id : {ControlId::start, ControlId::ssh_keys, ControlId::ssh_port, ControlId::ssh_set_password}) {
        EXPECT_EQ(apptest::frame_colour(running, id), "aaaaaa") << qg::control_name(id);
        EXPECT_EQ(apptest::label_colour(running, id), "555555") << qg::control_name(id);
    }
    EXPECT_EQ(apptest::frame_colour(running, ControlId::stop), "000000");
    // The taps on the other two login choices must not have changed the setting.
    EXPECT_NE(app.root().read("quillgate.conf").find("\nauth=password\n"), std::string::npos);

    qgtest::TempDir client;
    // ssh runs this program and takes the password from its output. The quoting works only while
    // kPassword contains no single quote.
    qgtest::write_file(client.path("askpass"), "#!/bin/sh\necho '" + kPassword + "'\n", 0700);
    qgtest::RunOptions options;
    options.env["SSH_ASKPASS"] = client.path("askpass");
    // With "force", ssh asks the program even where it would otherwise turn to a terminal.
    // Standard input is not free for the password, as it carries the commands for the remote
    // shell.
    options.env["SSH_ASKPASS_REQUIRE"] = "force";
    options.input = "echo password login\nexit\n";
    // The application's script has ended, but the daemon goes on serving. Keys are switched off,
    // so only the password can let this login in.
    auto login = qgtest::run(
        app.ssh(client.path("known"), {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"}),
        options);
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_NE(login.out.find("password login\n"), std::string::npos) << login.out;
}

}  // namespace
