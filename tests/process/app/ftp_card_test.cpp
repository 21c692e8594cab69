// The FTP card against the real controller and vsftpd: anonymous and
// password logins, the address it shows, and a curl transfer through it.
#include "app_support.hpp"

#include "credentials/verifier.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

const std::string kPassword = "correct horse battery";

// Runs the application twice on the same install: first with anonymous access and a download, then
// with a password and an upload. The daemon outlives the first run, which is why the second begins
// with Stop.
TEST(FtpCard, ServesAnonymouslyAndWithAPasswordAtTheAddressShown)
{
    ReaderApp app(apptest::Network::connected);
    const std::string account = qgtest::current_account();
    qgtest::write_file(app.reader().storage("Books/notes.txt"), "notes on the reader\n");
    // The starting folder is Books, so the file is fetched below as /notes.txt, without the folder
    // in the URL.
    app.configure("ftp_auth=anonymous\nftp_root=/mnt/ext1/Books\n");

    auto anonymous = app.run(apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::start) +
                             "wait-text 20000 RUNNING\n");
    EXPECT_EQ(anonymous.status, 0) << anonymous.err;
    auto frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "FTP daemon"));
    EXPECT_TRUE(apptest::shows(frame, "ftp://anonymous@10.213.0.1:2121/"));
    EXPECT_TRUE(apptest::shows(frame, "Starting folder: /mnt/ext1/Books"));
    EXPECT_TRUE(apptest::shows(
        frame, "Login as anonymous; no password needed. Anyone on your network can access these files."));
    EXPECT_TRUE(apptest::shows(frame, "Access follows this user's file permissions; no folder jail."));
    // The password button belongs to the password login and must not be drawn for an anonymous
    // one.
    EXPECT_FALSE(apptest::shows(frame, "Set password"));
    // curl runs in the application's network, where the address on the card can be reached. The
    // time limit turns a stalled transfer into a failed status instead of a hanging test.
    auto fetched = qgtest::run(app.in_network({"curl", "-sS", "--max-time", "20",
                                               "ftp://anonymous@10.213.0.1:2121/notes.txt"}));
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "notes on the reader\n");

    // Only state_dir is filled in, which points set_password at this install's state folder.
    qg::Settings settings{};
    std::strcpy(settings.state_dir, app.root().path("state").c_str());
    // With the password already stored, Start in the next run opens no keyboard, and the script
    // needs no typing.
    ASSERT_EQ(qg::set_password(settings, "ftp", kPassword.c_str()), 0);
    // The order matters: a running service locks its settings, so the script waits for the stop
    // before it chooses the password login, and for the save before it starts again.
    auto with_password = app.run(apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::stop) +
                                 "wait-text 10000 Daemon stopped.\n" + apptest::tap(ControlId::ftp_password) +
                                 "wait-text 5000 Settings saved.\n" + apptest::tap(ControlId::start) +
                                 "wait-text 20000 RUNNING\n");
    EXPECT_EQ(with_password.status, 0) << with_password.err;
    frame = apptest::last_frame(app.display_list());
    const std::string url = "ftp://" + account + "@10.213.0.1:2121/";
    EXPECT_TRUE(apptest::shows(frame, url));
    EXPECT_TRUE(apptest::shows(frame, "Password: configured"));
    EXPECT_TRUE(apptest::shows(frame, "Login uses the account shown above. FTP transfers are unencrypted."));
    qgtest::TempDir upload;
    qgtest::write_file(upload.path("new.txt"), "copied over FTP\n");
    // The URL ends in a slash, so curl adds the local file name and uploads to new.txt in the
    // starting folder.
    auto sent = qgtest::run(app.in_network({"curl", "-sS", "--max-time", "20", "-T", upload.path("new.txt"),
                                            "--user", account + ":" + kPassword, url}));
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(qgtest::read_file(app.reader().storage("Books/new.txt")), "copied over FTP\n");
}

// The first frame drawn after the script reached command.
qgtest::DisplayList frame_after(const qgtest::DisplayList& list, const std::string& command)
{
    // The search starts at the script line itself and runs to the next "update" record, which is
    // included in the cut. The command must be given without its newline, as the records hold it
    // that way.
    std::size_t at = qgtest::find_record(list, "driver", command);
    while (at < list.size() && list[at].kind != "update")
        ++at;
    // Reached when no update follows the command. The failure is recorded here, so the empty list
    // is not the only sign of it.
    if (at == list.size()) {
        ADD_FAILURE() << "nothing drawn after " << command;
        return {};
    }
    return qgtest::visible_frame(qgtest::DisplayList(list.begin(), list.begin() + static_cast<long>(at) + 1));
}

// Checks the state between a tap and the controller's answer: neither final state is shown, and
// Start, Stop and the settings are all grey. It looks at FTP controls, so the frame must show the
// FTP card.
void expect_waiting(const qgtest::DisplayList& frame, const std::string& state)
{
    EXPECT_TRUE(apptest::shows(frame, state));
    EXPECT_FALSE(apptest::shows(frame, "RUNNING"));
    EXPECT_FALSE(apptest::shows(frame, "STOPPED"));
    for (ControlId id : {ControlId::start, ControlId::stop, ControlId::ftp_anonymous, ControlId::ftp_root}) {
        EXPECT_EQ(apptest::frame_colour(frame, id), "aaaaaa") << qg::control_name(id);
        EXPECT_EQ(apptest::label_colour(frame, id), "555555") << qg::control_name(id);
    }
}

// On e-ink a tap with nothing drawn is tapped again: Start and Stop show
// that they act before the controller answers, which may take seconds.
TEST(FtpCard, ShowsStartingAndStoppingBeforeTheControllerAnswers)
{
    ReaderApp app;
    // The new line is added to what the file already holds, so the settings ReaderApp put there
    // stay in force.
    app.configure(app.root().read("quillgate.conf") + "ftp_auth=anonymous\n");
    const std::string start = apptest::tap(ControlId::start);
    const std::string stop = apptest::tap(ControlId::stop);
    auto r = app.run(apptest::tap(ControlId::ftp_tab) + start + "wait-text 20000 RUNNING\n" + stop +
                     "wait-text 10000 Daemon stopped.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    // tap() returns a script line with its newline; substr drops that one character so the text
    // matches the record.
    expect_waiting(frame_after(list, start.substr(0, start.size() - 1)), "Starting\u2026");
    expect_waiting(frame_after(list, stop.substr(0, stop.size() - 1)), "Stopping\u2026");

    // A controller that never answers: the wait ends in words the owner can
    // act on, not in a path under /tmp.
    app.root().write("bin/quillgate", "#!/bin/sh\nexit 0\n", 0755);
    // The replaced program reports success but starts nothing, so its exit status cannot reveal
    // the fault and the application has to give up waiting by itself.
    r = app.run(apptest::tap(ControlId::ftp_tab) + start +
                "wait-text 20000 cannot reach background controller. Save diagnostics for details.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    list = app.display_list();
    expect_waiting(frame_after(list, start.substr(0, start.size() - 1)), "Starting\u2026");
    // Once the wait is over the card must return to a final state, or its controls would stay
    // grey.
    EXPECT_TRUE(apptest::shows(apptest::last_frame(list), "STOPPED"));
}

// The end of a folder path tells folders apart: a long one is cut in the
// middle for the button, and saved whole.
TEST(FtpCard, CutsALongStartingFolderInTheMiddle)
{
    ReaderApp app;
    const std::string folder =
        "/mnt/ext1/Books/Collections/Science fiction/Authors from A to M/Ursula K. Le Guin/Earthsea/Second edition";
    app.configure(app.root().read("quillgate.conf") + "ftp_root=" + folder + "\n");
    // The keyboard is opened only to see what it is filled with, then cancelled, so the folder
    // need not exist on disk.
    auto r = app.run(apptest::tap(ControlId::ftp_tab) + "wait-text 5000 FTP daemon\n" +
                     apptest::tap(ControlId::ftp_root) + "cancel-keyboard\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    // The button keeps the first 23 and the last 36 characters of the path around the ellipsis.
    // The escape takes exactly four digits, so the "a" after it is already part of the path.
    EXPECT_TRUE(apptest::shows(apptest::last_frame(list),
                               "Starting folder: /mnt/ext1/Books/Collect\u2026a K. Le Guin/Earthsea/Second edition"))
        << testing::PrintToString(apptest::texts(apptest::last_frame(list)));
    auto keyboards = qgtest::records_of(list, "keyboard");
    ASSERT_EQ(keyboards.size(), 1u);
    // The last field is the text the keyboard starts with. It must be the whole path, or
    // confirming the edit would save the shortened one.
    EXPECT_EQ(keyboards[0].fields.back(), folder);
}

// Servers pinned to one address are reached there, whatever address the
// reader has: the card's lines name it.
TEST(FtpCard, ShowsTheAddressTheServersArePinnedTo)
{
    ReaderApp app(apptest::Network::connected);
    app.configure("bind_address=127.0.0.1\nftp_auth=anonymous\n");
    // "wait 1" marks the SSH card before the tab changes, so one run gives a frame of each card.
    auto r = app.run("wait-text 5000 SSH daemon\nwait 1\n" + apptest::tap(ControlId::ftp_tab) +
                     "wait-text 5000 FTP daemon\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    auto ssh = apptest::frame_at(list, "wait 1");
    // This line still gives the address the reader has on the network; only the lines used to
    // connect switch to the pinned one.
    EXPECT_TRUE(apptest::shows(ssh, "Device address: 10.213.0.1"));
    EXPECT_TRUE(apptest::shows(ssh, "ssh -T -p 2222 " + qgtest::current_account() + "@127.0.0.1 '/bin/sh -i'"));
    EXPECT_TRUE(apptest::shows(apptest::last_frame(list), "ftp://anonymous@127.0.0.1:2121/"));
}

}  // namespace
