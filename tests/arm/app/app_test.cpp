// The release's quillgate.app under qemu, as the owner meets it on a reader:
// the ARM application of the package, with the package's ARM controller and
// servers, on our emulator built for ARM in the emulated reader's /ebrmain
// where the firmware's libinkview.so lies. Start-up to the SSH card, Start
// SSH and an OpenSSH login with the line the card shows, the Browser card's
// code read off the screen and opened by a phone, and updates through the
// release's TLS stack and the firmware's CA bundle into the launcher under
// dash.
//
//   QG_ARM_EMULATOR     the emulator's libinkview.so built for ARM
//   QG_ARM_SCREENSHOTS  a folder to keep the screenshots in (optional)
#include "arm/arm_release.hpp"
#include "process/app/app_support.hpp"

#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

#include "foundation/report.hpp"
#include "web/access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using apptest::Network;
using apptest::ReaderApp;
using qg::ControlId;

const std::string kTool = std::string(apptest::kRoot) + "/bin/quillgate";

// Every wait of a script: programs and key derivations are slow under
// emulation, and slower on a busy machine.
constexpr int kWaitMs = 120000;
std::string wait_text(const std::string& text) { return "wait-text " + std::to_string(kWaitMs) + " " + text + "\n"; }

// Version N of the release in the application's install root, and the
// emulator for ARM as the reader's firmware library.
void lay_in_release(ReaderApp& app, const armtest::Release& release)
{
    armtest::install_release(app.root(), release);
    std::filesystem::copy_file(armtest::environment("QG_ARM_EMULATOR"), app.reader().firmware("lib/libinkview.so"),
                               std::filesystem::copy_options::overwrite_existing);
}

// The start-up line of the application of a version.
std::string started_line(const std::string& version)
{
    return "Quillgate " + version + " (pocketbook-armv7-softfp) build ";
}

// Checks a screenshot's size and keeps it where QG_ARM_SCREENSHOTS says.
void expect_screenshot(const std::string& path, int width, int height, const std::string& kept_as)
{
    qgtest::GreyPicture picture = qgtest::read_png(path);
    EXPECT_EQ(picture.width, width) << path;
    EXPECT_EQ(picture.height, height) << path;
    const char* keep = std::getenv("QG_ARM_SCREENSHOTS");
    std::error_code error;
    if (picture.width > 0 && keep != nullptr && *keep != '\0')
        std::filesystem::copy_file(path, std::string(keep) + "/" + kept_as,
                                   std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << error.message();
}

// The package's dropbear under this user's controller.
pid_t dropbear_of_this_user()
{
    std::string session = "/tmp/quillgate-" + std::to_string(::geteuid()) + "/";
    for (pid_t pid : qgtest::processes_mentioning(session))
        if (qgtest::read_file("/proc/" + std::to_string(pid) + "/cmdline")
                .find(std::string(apptest::kRoot) + "/bin/dropbear") != std::string::npos)
            return pid;
    return 0;
}

class ArmApp : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(armtest::binfmt_ready()) << "ARM programs start each other only with qemu registered "
                                                "for them (QG_ARM=1 scripts/test does that as root)";
    }

    armtest::Release n_ = armtest::release(0);
    qgtest::TempDir shots_;
};

TEST_F(ArmApp, StartsSshFromTheCardAndOpenSshLogsInWithTheLineItShows)
{
    ReaderApp app(Network::connected);
    lay_in_release(app, n_);
    const std::string account = qgtest::current_account();
    qgtest::TempDir client;
    ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client.path("id")}).status, 0);
    app.root().write("state/authorized_keys", qgtest::read_file(client.path("id.pub")));

    qgtest::Child& running =
        app.start(wait_text("STOPPED") + apptest::tap(ControlId::start) + wait_text("RUNNING") +
                  wait_text("SHA256:") + "screenshot " + shots_.path("running.png") + "\n" +
                  wait_text("SSH exited. Save diagnostics for details."));
    ASSERT_TRUE(qgtest::eventually(
        [&] {
            auto list = app.display_list();
            return qgtest::find_record(list, "screenshot") != list.size() || running.exited();
        },
        240s))
        << running.err();

    // Start-up: the device line, the card and its toolbar.
    EXPECT_EQ(running.err().rfind(started_line(n_.version), 0), 0u) << running.err();
    EXPECT_NE(running.err().find("\nDevice: PocketBook Verse Pro (PB634) firmware: U634.6.10.1142 API: 610\n"),
              std::string::npos)
        << running.err();
    auto list = app.display_list();
    std::string tap_start = apptest::tap(ControlId::start);
    tap_start.pop_back();
    auto stopped = apptest::frame_at(list, tap_start);
    EXPECT_TRUE(apptest::shows(stopped, "STOPPED"));
    EXPECT_TRUE(apptest::shows(stopped, "Device address: 10.213.0.1"));
    EXPECT_TRUE(apptest::shows(stopped, "Device fingerprint\nCreated when SSH starts."));
    EXPECT_EQ(qgtest::records_of(stopped, "bitmap").size(), 5u);

    // Started by the ARM controller: the line and the fingerprint it shows.
    auto frame = apptest::last_frame(list);
    EXPECT_TRUE(apptest::shows(frame, "RUNNING"));
    apptest::expect_started_ssh_card(app, frame);
    expect_screenshot(shots_.path("running.png"), 1072, 1448, "arm-ssh-card-verse-pro.png");

    // The line as shown logs in to the ARM dropbear.
    qgtest::RunOptions shell;
    shell.input = "echo logged in as $(id -un)\nexit\n";
    auto login = qgtest::run(app.ssh(client.path("known"), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                                                             "ConnectTimeout=60", "-i", client.path("id")}),
                             shell, 300s);
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_NE(login.out.find("logged in as " + account + "\n"), std::string::npos) << login.out;

    // The application follows the server's end.
    pid_t server = dropbear_of_this_user();
    ASSERT_NE(server, 0);
    ::kill(server, SIGKILL);
    auto ended = running.wait(180s);
    EXPECT_EQ(ended.status, 0) << ended.err;
    frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "SSH exited. Save diagnostics for details."));
    EXPECT_TRUE(apptest::shows(frame, "STOPPED"));
}

TEST_F(ArmApp, ShowsAServerStartedByTheArmToolOnTheLargestScreen)
{
    ReaderApp app(Network::connected);
    lay_in_release(app, n_);
    app.root().write("state/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyForTests test\n");
    auto started = qgtest::run(app.inside({kTool, "--root", apptest::kRoot, "background-start", "ssh"}), {}, 120s);
    ASSERT_EQ(started.status, 0) << started.err;

    qgtest::RunOptions inkpad;
    inkpad.env["QG_EMU_PROFILE"] = "inkpad4";
    auto r = app.run(wait_text("RUNNING") + wait_text("SHA256:") + "screenshot " + shots_.path("running.png") + "\n",
                     inkpad);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nDevice: PocketBook InkPad 4 (PB743G) firmware: U743G.6.11.1034 API: 611\n"),
              std::string::npos)
        << r.err;
    auto frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, app.fingerprint_text()));
    expect_screenshot(shots_.path("running.png"), 1404, 1872, "arm-ssh-card-inkpad4.png");
}

// The release's web server started by the ARM controller: the code the
// card draws is the one a phone's camera reads, it is the service's own,
// and it lets the phone in.
TEST_F(ArmApp, StartsTheBrowserServiceFromItsCardAndAPhoneLogsInWithTheCodeItShows)
{
    ReaderApp app(Network::connected);
    lay_in_release(app, n_);
    const std::string shot = shots_.path("web.png");
    auto r = app.run(apptest::tap(ControlId::web_tab) + wait_text("Browser service") + apptest::tap(ControlId::start) +
                     wait_text("RUNNING") + wait_text("Scan the code") + "screenshot " + shot + "\n");
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string url = apptest::read_code(shot);
    std::smatch found;
    ASSERT_TRUE(std::regex_match(url, found, std::regex("http://10\\.213\\.0\\.1:8080/login\\?token=([0-9a-f]{32})")))
        << url;
    qg::WebAccess access{};
    ASSERT_EQ(qg::fetch_web_access(app.session_dir().c_str(), found[1].str(), access), 0) << qg::last_error;
    EXPECT_EQ(access.token, found[1].str());
    auto frame = apptest::frame_at(app.display_list(), "screenshot " + shot);
    EXPECT_TRUE(apptest::shows(frame, "http://10.213.0.1:8080/"));
    EXPECT_TRUE(apptest::shows(frame, access.pin)) << testing::PrintToString(apptest::texts(frame));
    expect_screenshot(shot, 1072, 1448, "arm-web-card-verse-pro.png");

    auto phone =
        qgtest::run(app.in_network({"curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-D", "-", url}), {}, 150s);
    ASSERT_EQ(phone.status, 0) << phone.err;
    EXPECT_EQ(phone.out.substr(0, phone.out.find('\r')), "HTTP/1.1 303 See Other");
    EXPECT_NE(phone.out.find("\r\nSet-Cookie: qg_session="), std::string::npos) << phone.out;
}

// The update server answers at the build's update address in the test's
// network; its authority is the only one in the firmware's CA bundle, and
// the environment names none, so the release's libcurl and OpenSSL verify
// peer and host against the bundle path the application ships with.
class ArmAppUpdate : public ArmApp {
protected:
    void SetUp() override
    {
        ArmApp::SetUp();
        if (HasFatalFailure())
            return;
        lay_in_release(app_, n_);
        qgtest::write_file(app_.reader().firmware("share/ssl/certs/ca-certificates.crt"),
                           qgtest::read_file(server_.ca_file()), 0644);
        server_.serve(qgtest::kChannelPath, qgtest::read_file(next_.channel()));
    }

    qgtest::RunOptions options() const
    {
        qgtest::RunOptions o;
        o.unset_env = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "QG_UPDATE_SKIP"};
        return o;
    }

    std::string sibling(const std::string& suffix) { return app_.root().path() + "-ota-" + suffix; }

    // The last dialog shown, as "ICON|TEXT|BUTTON1|BUTTON2".
    std::string last_dialog() const
    {
        auto dialogs = qgtest::records_of(app_.display_list(), "dialog");
        if (dialogs.empty())
            return "";
        const qgtest::DisplayRecord& d = dialogs.back();
        return d.field(0) + "|" + d.field(2) + "|" + d.field(3) + "|" + d.field(4);
    }

    // To the offer of N+1 and through its download.
    std::string to_download() const
    {
        return wait_text("STOPPED") + apptest::tap(ControlId::check_updates) + wait_text("Available: " + next_.version) +
               "press 1\n";
    }

    armtest::Release next_ = armtest::release(1);
    ReaderApp app_{Network::updates};
    qgtest::UpdateServer server_{[this](const auto& argv) { return app_.in_network(argv); },
                                 qgtest::PrivateNetwork::kAddress};
};

TEST_F(ArmAppUpdate, DownloadsVerifiesAndRestartsIntoTheNextReleaseThroughTheLauncher)
{
    server_.serve(qgtest::package_path(next_.version), qgtest::read_file(next_.archive()));
    qgtest::write_file(app_.reader().storage("applications/Quillgate.app"),
                       qgtest::read_file(std::string(QG_SOURCE_DIR) + "/dist/launcher"), 0755);

    // N's run asks for the restart, N+1's first run shows its card and closes.
    qgtest::ScriptedRun scripted;
    qgtest::Child launch(app_.inside({"dash", "/mnt/ext1/applications/Quillgate.app"}),
                         scripted.options(to_download() + wait_text("is verified and ready. Restart now") +
                                              "press 1\nwait " + std::to_string(kWaitMs) + "\n",
                                          options()));
    // The first run read its script at start; the next run reads this one.
    ASSERT_TRUE(qgtest::eventually(
        [&] {
            return server_.log().find(qgtest::package_path(next_.version)) != std::string::npos || launch.exited();
        },
        300s))
        << launch.err();
    qgtest::write_file(scripted.file("script"), wait_text("STOPPED"));
    auto r = launch.wait(600s);
    EXPECT_EQ(r.status, 0) << r.err;

    // Both ran, one after the other, and the first one staged the package
    // before it exited with 75 (the launcher installs on nothing else).
    std::size_t first = r.err.find(started_line(n_.version));
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(started_line(next_.version), first), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Quillgate.app: "), std::string::npos) << r.err;
    for (const char* program : armtest::kPrograms)
        EXPECT_EQ(app_.root().read(std::string("bin/") + program), qgtest::read_file(next_.program(program)))
            << program;
    EXPECT_EQ(qgtest::read_file(sibling("old") + "/bin/quillgate.app"), qgtest::read_file(n_.program("quillgate.app")));
    // The new version's first run went well: no rollback is pending.
    EXPECT_FALSE(app_.root().exists(".ota-first-run"));
    EXPECT_FALSE(qgtest::exists(sibling("new")));
    EXPECT_FALSE(qgtest::exists(sibling("download.zip")));
    auto version = qgtest::run(armtest::arm({app_.root().path("bin/quillgate"), "--version"}), {}, 60s);
    EXPECT_EQ(version.out, "Quillgate " + next_.version + " (pocketbook-armv7-softfp)\n") << version.err;
}

// The firmware's bundle as a reader has it: no authority there vouches
// for the test server.
TEST_F(ArmAppUpdate, RefusesAServerTheFirmwareBundleDoesNotVouchFor)
{
    qgtest::write_file(app_.reader().firmware("share/ssl/certs/ca-certificates.crt"),
                       qgtest::read_file("/etc/ssl/certs/ca-certificates.crt"), 0644);
    const std::string refused = "Update download failed: SSL certificate problem: unable to get local issuer "
                                "certificate";
    auto r = app_.run(wait_text("STOPPED") + apptest::tap(ControlId::check_updates) + wait_text(refused) +
                          "press 1\n" + wait_text("STOPPED"),
                      options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_dialog(), "3|" + refused + "|OK|");
    EXPECT_EQ(server_.log().find("GET"), std::string::npos) << server_.log();
}

TEST_F(ArmAppUpdate, RefusesATamperedPackageOnScreen)
{
    std::string tampered = qgtest::read_file(next_.archive());
    tampered[tampered.size() / 2] ^= 1;
    server_.serve(qgtest::package_path(next_.version), tampered);
    const std::string refused = "Update checksum mismatch. Download again.";
    auto r = app_.run(to_download() + wait_text(refused) + "screenshot " + shots_.path("refused.png") + "\npress 1\n" +
                          wait_text("STOPPED"),
                      options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_dialog(), "3|" + refused + "|OK|");
    EXPECT_FALSE(qgtest::exists(sibling("new")));
    EXPECT_FALSE(qgtest::exists(sibling("download.zip")));
    EXPECT_EQ(app_.root().read("bin/quillgate.app"), qgtest::read_file(n_.program("quillgate.app")));
    expect_screenshot(shots_.path("refused.png"), 1072, 1448, "arm-tampered-package-verse-pro.png");
}

}  // namespace
