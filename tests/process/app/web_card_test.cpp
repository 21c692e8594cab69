// The Browser card against the real controller and web server: the code a
// phone's camera reads off the screen, on both sizes of screen, leads to
// the address and port the card shows and lets the phone in once; the PIN
// is the server's.
#include "app_support.hpp"

#include "foundation/report.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"
#include "web/access.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

namespace {

using apptest::ReaderApp;
using apptest::read_code;
using apptest::Screen;
using qg::ControlId;

const std::string kAbout =
    "Start it to use the reader's files from the web browser of a phone or computer on the same Wi-Fi: download, "
    "upload, make folders, delete. Nothing to install. While it runs, this card shows a code to scan and a PIN.";
const std::string kScanHint =
    "Scan the code with the phone's camera, or open the address above in a browser and type the PIN.\n\nA code "
    "lets one browser in; a new one appears here once it is used.";
const std::regex kLoginUrl("http://10\\.213\\.0\\.1:8181/login\\?token=([0-9a-f]{32})");

std::string token_of(const std::string& url)
{
    std::smatch match;
    return std::regex_match(url, match, kLoginUrl) ? match[1].str() : "";
}

// The PIN and token the service answers for the token the screen shows.
qg::WebAccess ask_service(const ReaderApp& app, const std::string& shown)
{
    qg::WebAccess access{};
    EXPECT_EQ(qg::fetch_web_access(app.session_dir().c_str(), shown, access), 0) << qg::last_error;
    return access;
}

bool reached(const ReaderApp& app, const std::string& kind, const std::string& text)
{
    auto list = app.display_list();
    return qgtest::find_record(list, kind, text) != list.size();
}

// Whether a frame drew a bitmap below the caption: the code.
bool draws_code(const qgtest::DisplayList& frame, int caption)
{
    for (const auto& r : qgtest::records_of(frame, "bitmap"))
        if (r.number(1) >= caption)
            return true;
    return false;
}

TEST(WebCard, ShowsACodeThatLetsOnePhoneInAndThePinOfTheService)
{
    ReaderApp app(apptest::Network::connected);
    qgtest::write_file(app.reader().storage("Books/notes.txt"), "notes\n");
    app.configure("ftp_root=/mnt/ext1/Books\n");
    qgtest::TempDir shots;
    const std::string first = shots.path("first.png");
    const std::string next = shots.path("next.png");
    const std::string used = shots.path("used");
    const std::string redrawn = shots.path("redrawn");

    // The port is set on the card, then the service starts there.
    qgtest::Child& running = app.start(
        apptest::tap(ControlId::web_tab) + "wait-text 5000 Browser service\n" + apptest::tap(ControlId::web_port) +
        "type 8181\nwait-text 5000 Settings saved.\n" + apptest::tap(ControlId::start) +
        "wait-text 20000 RUNNING\nwait-text 10000 Scan the code\nscreenshot " + first + "\nwait-file 30000 " + used +
        "\nwait-file 30000 " + redrawn + "\nscreenshot " + next + "\n");
    ASSERT_TRUE(qgtest::eventually([&] { return reached(app, "screenshot", first) || running.exited(); },
                                   std::chrono::seconds(60)));
    auto list = app.display_list();
    auto stopped = apptest::frame_at(list, "wait-text 5000 Browser service");
    EXPECT_TRUE(apptest::shows(stopped, "STOPPED"));
    EXPECT_TRUE(apptest::shows(stopped, kAbout));
    EXPECT_TRUE(apptest::shows(stopped, "Port: 8080"));
    EXPECT_TRUE(apptest::shows(stopped, "Serves the FTP starting folder:\n/mnt/ext1/Books"));
    EXPECT_FALSE(draws_code(stopped, 84));
    EXPECT_NE(app.root().read("quillgate.conf").find("\nweb_port=8181\n"), std::string::npos);

    const std::string url = read_code(first);
    const std::string token = token_of(url);
    ASSERT_NE(token, "") << url;
    // The code is the service's own, still unused; the PIN on the screen too.
    qg::WebAccess access = ask_service(app, token);
    EXPECT_EQ(access.token, token);
    auto frame = apptest::frame_at(list, "screenshot " + first);
    EXPECT_TRUE(apptest::shows(frame, "http://10.213.0.1:8181/"));
    EXPECT_TRUE(apptest::shows(frame, "PIN"));
    EXPECT_TRUE(apptest::shows(frame, access.pin)) << testing::PrintToString(apptest::texts(frame));
    EXPECT_TRUE(apptest::shows(frame, kScanHint));
    EXPECT_TRUE(draws_code(frame, 84));

    // A phone opens the code: it is let in, and the card draws the next one.
    auto phone = qgtest::run(app.in_network({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-D", "-", url}));
    ASSERT_EQ(phone.status, 0) << phone.err;
    EXPECT_EQ(phone.out.substr(0, phone.out.find('\r')), "HTTP/1.1 303 See Other");
    EXPECT_NE(phone.out.find("\r\nSet-Cookie: qg_session="), std::string::npos) << phone.out;
    // Whatever the card draws once the phone is in shows what the service
    // answers then.
    qgtest::write_file(used, "");
    EXPECT_TRUE(qgtest::eventually(
        [&] {
            auto now = app.display_list();
            std::size_t after = qgtest::find_record(now, "driver", "wait-file 30000 " + redrawn);
            return after != now.size() &&
                   qgtest::find_record(qgtest::DisplayList(now.begin() + static_cast<long>(after), now.end()),
                                       "update") != now.size() - after;
        },
        std::chrono::seconds(20)))
        << "the card did not draw again";
    qgtest::write_file(redrawn, "");
    auto r = running.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string second = read_code(next);
    EXPECT_NE(token_of(second), "") << second;
    EXPECT_NE(second, url);
    EXPECT_TRUE(apptest::shows(apptest::frame_at(app.display_list(), "screenshot " + next), access.pin));

    // The largest screen, with the service still running: a code of its own.
    // A service that stops answering is said so; Stop wipes the code.
    const std::string large = shots.path("large.png");
    const std::string gone = shots.path("gone");
    qgtest::RunOptions inkpad;
    inkpad.env["QG_EMU_PROFILE"] = "inkpad4";
    qgtest::Child& again = app.start(apptest::tap(ControlId::web_tab, Screen::inkpad4) +
                                         "wait-text 10000 Scan the code\nscreenshot " + large + "\nwait-file 30000 " +
                                         gone +
                                         "\nwait-text 10000 The browser service does not answer. Stop it and start "
                                         "it again.\n" +
                                         apptest::tap(ControlId::stop, Screen::inkpad4) +
                                         "wait-text 10000 Daemon stopped.\n",
                                     inkpad);
    ASSERT_TRUE(qgtest::eventually([&] { return reached(app, "screenshot", large) || again.exited(); },
                                   std::chrono::seconds(30)));
    const std::string third = read_code(large);
    EXPECT_NE(token_of(third), "") << third;
    EXPECT_TRUE(apptest::shows(apptest::frame_at(app.display_list(), "screenshot " + large), access.pin));
    ASSERT_EQ(::unlink((app.session_dir() + "/web-access.sock").c_str()), 0);
    qgtest::write_file(gone, "");
    r = again.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    auto end = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(end, kAbout));
    EXPECT_FALSE(apptest::shows(end, access.pin));
    EXPECT_FALSE(draws_code(end, 104));
}

}  // namespace
