// Updates from the reader: the check against an HTTPS update server that
// answers at the build's update address, the offer, the download with its
// progress, verification and staging, the restart into the new version
// through the launcher, every way the flow can fail or be abandoned, and a
// staged update taken at start.
#include "app_support.hpp"

#include "process/update/update_support.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "support/update_server.hpp"
#include "foundation/report.hpp"
#include "update/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using apptest::Network;
using apptest::ReaderApp;
using qg::ControlId;
using qgtest::UpdateServer;

constexpr const char* kNewVersion = "0.3.2";
const std::string kRunning = "0.3.1";

const std::string kOffer = "Installed: 0.3.1\nAvailable: 0.3.2\nDownload this update? Services keep running while "
                           "it downloads. You can choose when to restart after verification.";
const std::string kReady = "Version 0.3.2 is verified and ready. Restart now to install it?\n\nRestarting stops "
                           "SSH, FTP, the browser service and active connections. Settings, passwords and host "
                           "keys are preserved. Choose Later to keep services running; installation waits until a "
                           "launch with all services stopped.";
const std::string kCancelled = "Update cancelled. Installation unchanged.";
const std::string kReadyMessage = "Update ready. Check for updates to choose when to restart and install it.";

// Script steps.
const std::string kCheck = apptest::tap(ControlId::check_updates);
const std::string kToOffer = kCheck + "wait-text 20000 Available: 0.3.2\n";
const std::string kDownload = kToOffer + "press 1\nwait-text 10000 Downloading\n";
const std::string kToReady = kDownload + "wait-text 30000 is verified and ready\n";

class Updates : public testing::Test {
protected:
    Updates() { start_server(); }

    void start_server(UpdateServer::Certificate certificate = UpdateServer::Certificate::valid)
    {
        server_.reset();
        server_ = std::make_unique<UpdateServer>([this](const auto& argv) { return app_.in_network(argv); },
                                                 qgtest::PrivateNetwork::kAddress, certificate);
    }

    // The channel offers version; its package is served with options.
    void publish(const std::string& version = kNewVersion, const std::string& options = "")
    {
        built_ = qgtest::build_package(packages_.path(), version);
        server_->serve(qgtest::kChannelPath, qgtest::read_file(built_.channel));
        server_->serve(qgtest::package_path(version), qgtest::read_file(built_.archive), options);
    }

    qgtest::RunOptions options() const
    {
        qgtest::RunOptions o;
        o.env["SSL_CERT_FILE"] = server_->ca_file();
        o.unset_env.push_back("QG_UPDATE_SKIP");
        return o;
    }

    qgtest::RunResult run(const std::string& script) { return app_.run(script, options()); }

    // A file size limit stands in for a storage that is full: every write
    // past its first MiB fails as there (EFBIG instead of ENOSPC).
    qgtest::RunOptions full_storage_options() const
    {
        qgtest::RunOptions o = options();
        o.in_child = [] {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
        return o;
    }

    // The package's quillgate in the reader and its network, where the
    // servers listen.
    qgtest::RunResult quillgate(const std::vector<std::string>& words)
    {
        std::vector<std::string> argv = {std::string(apptest::kRoot) + "/bin/quillgate", "--root", apptest::kRoot};
        argv.insert(argv.end(), words.begin(), words.end());
        return qgtest::run(app_.inside(argv));
    }

    std::string sibling(const std::string& suffix) { return app_.root().path() + "-ota-" + suffix; }

    // The update dialogs shown, as "ICON|TEXT|BUTTON1|BUTTON2".
    static std::vector<std::string> dialogs_in(const qgtest::DisplayList& list)
    {
        std::vector<std::string> shown;
        for (const auto& r : qgtest::records_of(list, "dialog"))
            shown.push_back(r.field(0) + "|" + r.field(2) + "|" + r.field(3) + "|" + r.field(4));
        return shown;
    }
    std::vector<std::string> dialogs() const { return dialogs_in(app_.display_list()); }
    // Those of the last start of the application under the launcher.
    static std::vector<std::string> dialogs_of(const qgtest::ScriptedRun& scripted)
    {
        return dialogs_in(scripted.display_list());
    }

    // How often the application started, from its start lines.
    static std::size_t starts_in(const std::string& err)
    {
        std::size_t starts = 0;
        for (std::size_t at = err.find("Quillgate 0.3.1 ("); at != std::string::npos;
             at = err.find("Quillgate 0.3.1 (", at + 1))
            ++starts;
        return starts;
    }

    std::string last_dialog() const
    {
        auto shown = dialogs();
        return shown.empty() ? "" : shown.back();
    }

    // Nothing of an update is left beside the installation, and the lock
    // is free again.
    void expect_nothing_left()
    {
        EXPECT_FALSE(qgtest::exists(sibling("download.zip")));
        EXPECT_FALSE(qgtest::exists(sibling("new")));
        int lock = qg::acquire_update_lock();
        EXPECT_GE(lock, 0) << qg::last_error;
        if (lock >= 0)
            ::close(lock);
    }

    bool both_cards_show(const std::string& script_end, const std::string& text) const
    {
        auto list = app_.display_list();
        return apptest::shows(apptest::frame_at(list, script_end), text) && apptest::shows(apptest::last_frame(list), text);
    }

    // Flips one byte in the middle of the staged package.
    void corrupt_staged_package()
    {
        std::string package = sibling("new") + "/package.zip";
        std::string bytes = qgtest::read_file(package);
        ASSERT_FALSE(bytes.empty());
        bytes[bytes.size() / 2] ^= 1;
        qgtest::write_file(package, bytes);
    }

    // Whether the list has a dialog with text.
    static bool dialog_shown(const std::string& text, const qgtest::DisplayList& list)
    {
        for (const auto& r : qgtest::records_of(list, "dialog"))
            if (r.field(2) == text)
                return true;
        return false;
    }

    // The launcher as the reader starts it, every start of the application
    // following the script that the run's file holds at that moment.
    qgtest::Child& start_launcher(qgtest::ScriptedRun& scripted, const std::string& script, qgtest::RunOptions o)
    {
        std::string launcher = app_.reader().storage("applications/Quillgate.app");
        qgtest::write_file(launcher, qgtest::read_file(std::string(QG_SOURCE_DIR) + "/dist/launcher"), 0755);
        launch_ = std::make_unique<qgtest::Child>(app_.inside({"/bin/sh", "/mnt/ext1/applications/Quillgate.app"}),
                                                  scripted.options(script, o));
        return *launch_;
    }

    // The owner checks again and restarts: the update is installed, its
    // package fetched afresh when downloads is set. The package's programs
    // cannot run here, so the launcher rolls them back and the previous
    // version starts again, stopping at the first step of the script that
    // a channel gone by then cannot follow.
    void expect_check_and_restart_install(bool downloads)
    {
        qgtest::RunOptions o = options();
        o.env["QG_UPDATE_SKIP"] = "1";
        std::string before = server_->log();
        if (!downloads)
            server_->route(qgtest::kChannelPath, "status 404");
        qgtest::ScriptedRun scripted;
        const std::string script = downloads ? kToReady : kCheck + "wait-text 30000 is verified and ready\n";
        qgtest::Child& launch = start_launcher(scripted, script + "press 1\nwait 10000\n", o);
        if (downloads) {
            ASSERT_TRUE(qgtest::eventually(
                [&] {
                    return server_->log().find(qgtest::package_path(kNewVersion), before.size()) !=
                               std::string::npos ||
                           launch.exited();
                },
                std::chrono::seconds(30)));
            server_->route(qgtest::kChannelPath, "status 404");
        }
        auto r = launch.wait(std::chrono::seconds(120));
        EXPECT_EQ(r.status, 86) << r.err;
        EXPECT_EQ(server_->log().find(qgtest::package_path(kNewVersion), before.size()) != std::string::npos,
                  downloads);
        EXPECT_NE(r.err.find("Quillgate.app: the new version failed on its first run"), std::string::npos) << r.err;
        EXPECT_EQ(qgtest::read_file(sibling("failed") + "/.ota-first-run"), kNewVersion);
        EXPECT_FALSE(qgtest::exists(sibling("install-error")));
    }

    ReaderApp app_{Network::updates};
    std::unique_ptr<UpdateServer> server_;
    std::unique_ptr<qgtest::Child> launch_;
    qgtest::TempDir packages_;
    qgtest::BuiltPackage built_;
};

TEST_F(Updates, ChecksDownloadsAndRestartsIntoTheNewVersionThroughTheLauncher)
{
    publish();
    app_.root().write("quillgate.conf", "ssh_port=2299\n");
    app_.root().write("state/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyForTests test\n");
    app_.root().write("state/password.hash", "a verifier");
    auto started = quillgate({"background-start", "ssh"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::string host_key = app_.root().read("state/host_ed25519");
    ASSERT_NE(host_key, "");
    std::string launcher = app_.reader().storage("applications/Quillgate.app");
    qgtest::write_file(launcher, qgtest::read_file(std::string(QG_SOURCE_DIR) + "/dist/launcher"), 0755);

    // The package's programs are ARM programs: once installed they cannot
    // start here, so the launcher rolls the new version back and starts the
    // previous one again with the same script. By then the channel offers
    // nothing newer, so that run stops at the first step it cannot follow.
    qgtest::RunOptions o = options();
    qgtest::ScriptedRun scripted;
    qgtest::Child launch(app_.inside({"/bin/sh", "/mnt/ext1/applications/Quillgate.app"}),
                         scripted.options(kToReady + "press 1\nwait 10000\n", o));
    ASSERT_TRUE(qgtest::eventually(
        [&] { return server_->log().find(qgtest::package_path(kNewVersion)) != std::string::npos || launch.exited(); },
        std::chrono::seconds(30)));
    server_->route(qgtest::kChannelPath, "status 404");
    auto r = launch.wait(std::chrono::seconds(120));
    EXPECT_EQ(r.status, 86) << r.err;

    // The first run fetched the channel and the package (the steps it
    // showed are checked on their own below: the later run's display list
    // replaces the first one's).
    std::string requests = server_->log();
    EXPECT_NE(requests.find("GET /" + std::string(qgtest::kChannelPath)), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /" + qgtest::package_path(kNewVersion)), std::string::npos) << requests;
    EXPECT_NE(r.err.find("Quillgate.app: the new version failed on its first run"), std::string::npos) << r.err;

    // The switched installation, kept aside by the rollback as it was: the
    // package's programs with the installation's settings, password and
    // host key.
    std::string switched = sibling("failed");
    EXPECT_EQ(qgtest::read_file(switched + "/.ota-first-run"), kNewVersion);
    EXPECT_EQ(qgtest::read_file(switched + "/bin/quillgate.app"), qgtest::arm_program("quillgate.app 0.3.2\n"));
    EXPECT_EQ(qgtest::read_file(switched + "/quillgate.conf"), "ssh_port=2299\n");
    EXPECT_EQ(qgtest::read_file(switched + "/state/password.hash"), "a verifier");
    EXPECT_EQ(qgtest::read_file(switched + "/state/host_ed25519"), host_key);
    EXPECT_FALSE(qgtest::exists(switched + "/Quillgate.app"));
    // SSH was stopped through the controller before the switch.
    auto status = quillgate({"background-status"});
    EXPECT_EQ(status.out.rfind("ssh=0 ftp=0 ", 0), 0u) << status.out;
    EXPECT_FALSE(qgtest::exists(sibling("download.zip")));
}

// The check's panel and its question open over a screen without the
// message of an earlier action, which would read as about the update.
TEST_F(Updates, OpenOverAScreenWithoutEarlierMessages)
{
    publish();
    auto r = run(apptest::tap(ControlId::save_diagnostics) + "wait-text 5000 Saved diagnostics.txt in the app folder.\n" +
                 kToOffer + "press 2\nwait 200\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app_.display_list();
    for (const char* kind : {"progressbar", "dialog"}) {
        std::size_t at = qgtest::find_record(list, kind, "");
        ASSERT_LT(at, list.size()) << kind;
        auto under = qgtest::visible_frame(qgtest::DisplayList(list.begin(), list.begin() + static_cast<long>(at)));
        EXPECT_FALSE(apptest::shows(under, "Saved diagnostics.txt in the app folder.")) << kind;
    }
}

TEST_F(Updates, RestartNowStopsTheServicesWritesTheRequestAndExitsWith75)
{
    publish();
    auto r = run(kToReady + "press 1\nwait 5000\n");
    EXPECT_EQ(r.status, 75) << r.err;
    auto list = app_.display_list();
    auto progress = qgtest::records_of(list, "progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().field(0), "100");
    EXPECT_EQ(progress.back().field(1), "Verifying and preparing update...");
    EXPECT_EQ(dialogs(), (std::vector<std::string>{"1|" + kOffer + "|Download|Cancel",
                                                   "1|" + kReady + "|Restart now|Later"}));
    EXPECT_EQ(qgtest::read_file(sibling("new") + "/.install"),
              "PocketBook Verse Pro (PB634)\nU634.6.10.1142\n");
    EXPECT_EQ(qgtest::read_file(sibling("new") + "/package.zip"), qgtest::read_file(built_.archive));
    EXPECT_FALSE(qgtest::exists(sibling("download.zip")));
    EXPECT_EQ(qgtest::records_of(list, "close").size(), 1u);
}

// Each failure ends in one message dialog with the reason, and leaves
// neither a download nor a staged update behind.
struct Failure {
    const char* name;
    std::function<void()> serve;
    std::string script;
    std::string message;
};

TEST_F(Updates, EveryFailureShowsItsReasonAndLeavesNothingBehind)
{
    const std::string package = qgtest::package_path(kNewVersion);
    // Published as it should be, then one route changed.
    auto then = [this](const std::string& path, const std::string& action) {
        return [this, path, action] {
            publish();
            server_->route(path, action);
        };
    };
    auto serving = [this](const std::string& path, const std::string& content, const std::string& options) {
        return [this, path, content, options] {
            publish();
            server_->serve(path, content, options);
        };
    };
    // The tool makes the same bytes from the same inputs: this is what
    // publish() serves.
    const std::string archive = qgtest::read_file(qgtest::build_package(packages_.path(), kNewVersion).archive);
    std::string tampered = archive;
    tampered[tampered.size() / 2] ^= 1;
    const std::string too_slow = "Update download failed: Operation too slow. Less than 128 bytes/sec transferred "
                                 "the last " + std::to_string(QG_UPDATE_LOW_SPEED_TIME) + " seconds";
    const std::vector<Failure> failures = {
        {"channel missing", then(qgtest::kChannelPath, "status 404"), kCheck,
         "Update download failed: The requested URL returned error: 404"},
        {"package missing", then(package, "status 404"), kDownload,
         "Update download failed: The requested URL returned error: 404"},
        {"redirect to http", then(package, "redirect http://" + qgtest::update_address().host + "/x"), kDownload,
         "Update download failed: Protocol \"http\" not supported or disabled in libcurl"},
        {"endless redirects", then(package, "loop"), kDownload,
         "Update download failed: Maximum (5) redirects followed"},
        {"channel too long", serving(qgtest::kChannelPath, std::string(16385, ' '), ""), kCheck,
         "Update download failed: Maximum file size exceeded"},
        {"channel too long, unannounced", serving(qgtest::kChannelPath, std::string(16385, ' '), "no-length"), kCheck,
         "Update download failed: Failure writing output to destination"},
        {"channel with a NUL byte", serving(qgtest::kChannelPath, std::string("QG-OTA-SHARED-1\0 x", 18), ""), kCheck,
         "Update download failed: the server's text contains a NUL byte."},
        {"package too slow", serving(package, archive, "rate=16"), kDownload, too_slow},
        {"tampered package", serving(package, tampered, ""), kDownload, "Update checksum mismatch. Download again."},
    };

    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        f.serve();
        auto r = run(f.script + "wait-text 40000 " + f.message + "\npress 1\nwait 200\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(last_dialog(), "3|" + f.message + "|OK|") << r.err;
        expect_nothing_left();
        EXPECT_EQ(app_.root().read("bin/quillgate.app"), qgtest::read_file(qgtest::program_path("quillgate.app")));
    }
}

TEST_F(Updates, CertificatesThatDoNotProveTheHostAreRefused)
{
    struct Case {
        UpdateServer::Certificate certificate;
        std::string message;
    };
    for (const Case& c : {Case{UpdateServer::Certificate::other_host,
                               "Update download failed: SSL: no alternative certificate subject name matches target "
                               "host name '" + qgtest::update_address().host + "'"},
                          Case{UpdateServer::Certificate::unknown_ca,
                               "Update download failed: SSL certificate problem: unable to get local issuer "
                               "certificate"}}) {
        start_server(c.certificate);
        publish();
        auto r = run(kCheck + "wait-text 20000 Update download failed\npress 1\nwait 200\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(last_dialog(), "3|" + c.message + "|OK|");
        EXPECT_EQ(server_->log().find("GET"), std::string::npos) << server_->log();
        expect_nothing_left();
    }
}

TEST_F(Updates, ARunningVersionThatIsTheNewestIsSaidSo)
{
    publish(kRunning);
    auto r = run(kCheck + "wait-text 20000 You have the latest version\npress 1\nwait 200\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dialogs(), std::vector<std::string>{"1|You have the latest version (0.3.1).|OK|"});
    expect_nothing_left();
}

TEST_F(Updates, AbandonedTransfersLeaveTheInstallationAsItWas)
{
    // Slow enough to be caught downloading, fast enough not to fail.
    publish(kNewVersion, "rate=1024");
    struct Case {
        const char* name;
        std::string script;
        bool cancelled_message;
    };
    const std::string end = "wait 250\n" + apptest::tap(ControlId::ftp_tab) + "wait 300\n";
    for (const Case& c : {Case{"progress bar cancelled", kDownload + "cancel-progress\n", true},
                          Case{"left the foreground", kDownload + "background\nwait 300\nforeground\n", true},
                          Case{"offer declined", kToOffer + "press 2\n", false},
                          Case{"check cancelled", kCheck + "cancel-progress\n", true}}) {
        SCOPED_TRACE(c.name);
        auto r = run(c.script + end);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(both_cards_show("wait 250", kCancelled), c.cancelled_message);
        expect_nothing_left();
    }
}

TEST_F(Updates, LaterKeepsTheStagedUpdateAndTheNextCheckOffersItAgainOffline)
{
    publish();
    auto r = run(kToReady + "press 2\nwait 200\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qgtest::exists(sibling("new") + "/package.zip"));
    EXPECT_FALSE(qgtest::exists(sibling("new") + "/.install"));

    // No server answers any more; the skip keeps the staged update from
    // being taken at start.
    qgtest::RunOptions o = options();
    o.unset_env.clear();
    o.env["QG_UPDATE_SKIP"] = "1";
    server_.reset();
    r = app_.run(kCheck + "wait-text 5000 is verified and ready\npress 2\nwait 200\n", o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dialogs(), std::vector<std::string>{"1|" + kReady + "|Restart now|Later"});
    EXPECT_FALSE(qgtest::exists(sibling("download.zip")));
}

TEST_F(Updates, AStagedUpdateIsTakenAtStartOnlyWithBothServicesStoppedAndNoSkip)
{
    publish();
    ASSERT_EQ(run(kToReady + "press 2\nwait 200\n").status, 0);

    qgtest::RunOptions skip = options();
    skip.env["QG_UPDATE_SKIP"] = "";
    auto r = app_.run("wait-text 20000 SSH daemon\nwait 200\n" + apptest::tap(ControlId::ftp_tab) + "wait 300\n", skip);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(both_cards_show("wait 200", kReadyMessage));
    EXPECT_FALSE(qgtest::exists(sibling("new") + "/.install"));

    app_.root().write("state/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyForTests test\n");
    auto started = quillgate({"background-start", "ssh"});
    ASSERT_EQ(started.status, 0) << started.err;
    r = run("wait-text 20000 SSH daemon\nwait 300\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(apptest::shows(apptest::last_frame(app_.display_list()), kReadyMessage));
    EXPECT_FALSE(qgtest::exists(sibling("new") + "/.install"));
    auto stopped = quillgate({"background-stop", "both"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;

    r = run("wait-text 20000 SSH daemon\n");
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(qgtest::records_of(app_.display_list(), "update").size(), 0u);
    EXPECT_EQ(qgtest::read_file(sibling("new") + "/.install"), "PocketBook Verse Pro (PB634)\nU634.6.10.1142\n");
}

TEST_F(Updates, WhileThePackageTricklesInTheLoopRunsAndTheAmountRises)
{
    // No length announced: the bar stays at 0 percent and the text tells
    // the kilobytes received.
    publish(kNewVersion, "no-length rate=2048");
    auto r = run(kDownload + "wait 1500\n" + apptest::tap(ControlId::ftp_tab) +
                 "wait-text 60000 is verified and ready\npress 2\nwait 200\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app_.display_list();
    std::vector<unsigned long> kb;
    std::size_t first = list.size(), verifying = list.size(), tap = list.size();
    int ticks = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& rec = list[i];
        if (rec.kind == "progress" && rec.field(1).rfind("Downloading 0.3.2: ", 0) == 0) {
            EXPECT_EQ(rec.field(0), "0");
            kb.push_back(std::stoul(rec.field(1).substr(19)));
            first = std::min(first, i);
        } else if (rec.kind == "progress" && rec.field(1) == "Verifying and preparing update...") {
            verifying = std::min(verifying, i);
        } else if (rec.kind == "event" && rec.field(0) == "29" && first < list.size() && verifying == list.size()) {
            tap = i;
        } else if (rec.kind == "timer" && rec.field(0) == "quillgate-status" && first < list.size() &&
                   verifying == list.size()) {
            EXPECT_EQ(rec.field(1), "100");
            ++ticks;
        }
    }
    ASSERT_GE(kb.size(), 3u);
    EXPECT_TRUE(std::is_sorted(kb.begin(), kb.end()));
    EXPECT_LT(kb.front(), kb.back());
    EXPECT_GT(ticks, 10);
    // The tap came and was answered while the package was still arriving.
    EXPECT_LT(tap, verifying);
    EXPECT_NE(r.err.find("UI event 29 end"), std::string::npos);
}

// The status timer reads the connection only every 100 ms; the window
// must hold what arrives in between, which autotuning alone never lets it.
TEST_F(Updates, UpdateConnectionsHaveAReceiveBufferForATicksWorthOfWiFi)
{
    publish(kNewVersion, "rate=4096");
    qgtest::Child& app = app_.start(kDownload + "wait 20000\n", options());
    // The kernel doubles what a program asks for, up to twice its limit
    // for those that may not exceed it.
    const long asked = 1 << 20;
    const long limit = std::stol(qgtest::read_file("/proc/sys/net/core/rmem_max"));
    const std::string port = std::to_string(qgtest::update_address().port);
    std::string seen;
    bool found = qgtest::eventually(
        [&] {
            seen = qgtest::run(app_.in_network({"ss", "-tnmH", "state", "established", "dport", "=", ":" + port})).out;
            return seen.find("skmem:(") != std::string::npos;
        },
        std::chrono::seconds(15));
    app.signal(SIGKILL);
    app.wait();
    ASSERT_TRUE(found) << seen;
    std::size_t at = seen.find(",rb");
    ASSERT_NE(at, std::string::npos) << seen;
    EXPECT_GE(std::stol(seen.substr(at + 3)), 2 * std::min(asked, limit)) << seen;
}

// A staged update is offered only while its package verifies: one that no
// longer does is dropped at start (and not installed), or at the next
// check, which then asks the server.
TEST_F(Updates, AStagedUpdateIsOfferedOnlyWhileItsPackageVerifies)
{
    publish();
    ASSERT_EQ(run(kToReady + "press 2\nwait 200\n").status, 0);
    corrupt_staged_package();
    auto r = run("wait-text 20000 SSH daemon\nwait 300\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(qgtest::exists(sibling("new")));

    ASSERT_EQ(run(kToReady + "press 2\nwait 200\n").status, 0);
    std::string before = server_->log();
    qgtest::RunOptions o = options();
    o.env["QG_UPDATE_SKIP"] = "1";
    qgtest::Child& app =
        app_.start("wait-text 20000 SSH daemon\nwait 1500\n" + kToOffer + "press 2\nwait 200\n", o);
    ASSERT_TRUE(qgtest::eventually([&] { return apptest::shows(apptest::last_frame(app_.display_list()), "SSH daemon"); },
                                   std::chrono::seconds(20)));
    corrupt_staged_package();
    r = app.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dialogs(), std::vector<std::string>{"1|" + kOffer + "|Download|Cancel"});
    EXPECT_NE(server_->log().find(qgtest::kChannelPath, before.size()), std::string::npos);
    expect_nothing_left();
}

// "Restart now" for a staged update that is gone in the meantime says so.
TEST_F(Updates, ARestartWhoseStagedUpdateVanishedIsToldWhy)
{
    publish();
    ASSERT_EQ(run(kToReady + "press 2\nwait 200\n").status, 0);
    const std::string gone = "No update is staged any more. Check for updates to download it again.";
    qgtest::RunOptions o = options();
    o.env["QG_UPDATE_SKIP"] = "1";
    qgtest::Child& app =
        app_.start(kCheck + "wait-text 20000 is verified and ready\nwait 1500\npress 1\nwait-text 5000 " + gone +
                       "\npress 1\nwait 200\n",
                   o);
    ASSERT_TRUE(qgtest::eventually([&] { return dialog_shown(kReady, app_.display_list()); }, std::chrono::seconds(20)));
    std::filesystem::remove_all(sibling("new"));
    auto r = app.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_dialog(), "3|" + gone + "|OK|");
}

// What a killed download or staging left is removed by the next check;
// only folders named as staging names them, and no link is followed.
TEST_F(Updates, TheNextCheckRemovesLeftoversOfInterruptedRuns)
{
    publish();
    qgtest::TempDir elsewhere;
    qgtest::write_file(elsewhere.path("kept/file"), "kept");
    qgtest::write_file(sibling("download.a1B2c3") + "/package.zip", std::string(4096, 'x'));
    qgtest::write_file(sibling("download.zip"), "partial");
    qgtest::write_file(sibling("download.notmine") + "/file", "not a staging folder");
    ASSERT_EQ(::symlink(elsewhere.path("kept").c_str(), sibling("download.Zz9Zz9").c_str()), 0);

    auto r = run(kToOffer + "press 2\nwait 200\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(qgtest::exists(sibling("download.a1B2c3")));
    EXPECT_FALSE(qgtest::exists(sibling("download.zip")));
    EXPECT_EQ(qgtest::read_file(sibling("download.notmine") + "/file"), "not a staging folder");
    struct stat st;
    EXPECT_EQ(::lstat(sibling("download.Zz9Zz9").c_str(), &st), 0);
    EXPECT_EQ(qgtest::read_file(elsewhere.path("kept/file")), "kept");
}

// A storage that fills up during the download is named as the cause.
TEST_F(Updates, AFullStorageDuringTheDownloadIsToldAsSuch)
{
    publish();
    server_->serve(qgtest::package_path(kNewVersion), std::string(3 << 20, 'z'));
    qgtest::RunOptions o = full_storage_options();
    const std::string message = "Could not save update. Check free storage.";
    auto r = app_.run(kDownload + "wait-text 30000 " + message + "\npress 1\nwait 200\n", o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_dialog(), "3|" + message + "|OK|");
    expect_nothing_left();
}

// A failed installation through the launcher: the next start shows why,
// once, the launcher does not try again by itself, and after a new check
// the update installs. A package corrupted after the check verified it
// fails the installation's own check; it is dropped at the next start and
// fetched afresh.
TEST_F(Updates, AnInstallationOfACorruptedPackageIsToldAndDownloadedAfresh)
{
    publish();
    ASSERT_EQ(run(kToReady + "press 2\nwait 200\n").status, 0);
    qgtest::RunOptions o = options();
    o.env["QG_UPDATE_SKIP"] = "1";
    qgtest::ScriptedRun scripted;
    const std::string told =
        "Update could not be installed: Update checksum mismatch. Download again.";
    qgtest::Child& launch =
        start_launcher(scripted, kCheck + "wait-text 20000 is verified and ready\nwait 2000\npress 1\nwait 10000\n", o);
    ASSERT_TRUE(qgtest::eventually([&] { return dialog_shown(kReady, scripted.display_list()); },
                                   std::chrono::seconds(20)));
    corrupt_staged_package();
    // The starts after this one.
    scripted.options("wait-text 20000 " + told + "\nwait 200\npress 1\nwait 300\nexit\n");
    auto r = launch.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dialogs_of(scripted), std::vector<std::string>{"3|" + told + "|OK|"});
    EXPECT_EQ(starts_in(r.err), 2u) << r.err;
    EXPECT_FALSE(qgtest::exists(sibling("new")));
    EXPECT_FALSE(qgtest::exists(sibling("install-error")));

    expect_check_and_restart_install(true);
}

// The storage cannot hold the merged tree: the application asks at start, the installation fails,
// and the next start shows why and keeps the update, which installs once
// there is room.
TEST_F(Updates, AnInstallationThatFindsTheStorageFullIsToldAndCanBeRetried)
{
    publish();
    ASSERT_EQ(run(kToReady + "press 2\nwait 200\n").status, 0);
    qgtest::RunOptions o = full_storage_options();
    qgtest::ScriptedRun scripted;
    const std::string told = "Update could not be installed: Cannot prepare update. Check free space and storage "
                             "access; installation unchanged.";
    auto r = start_launcher(scripted, "wait-text 20000 " + told + "\nwait 200\npress 1\nwait 300\nexit\n", o)
                 .wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dialogs_of(scripted), std::vector<std::string>{"3|" + told + "|OK|"});
    EXPECT_EQ(starts_in(r.err), 2u) << r.err;
    EXPECT_TRUE(qgtest::exists(sibling("new") + "/package.zip"));
    EXPECT_FALSE(qgtest::exists(sibling("install-error")));

    expect_check_and_restart_install(false);
}

TEST(UpdatesOffline, WithoutANetworkTheReaderIsToldToConnect)
{
    ReaderApp app(Network::offline);
    auto r = app.run(kCheck + "wait-text 5000 Connect to Wi-Fi\npress 1\n" + apptest::tap(ControlId::version) +
                     "wait-text 5000 Quillgate 0.3.1\npress 1\nwait 200\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown;
    for (const auto& rec : qgtest::records_of(app.display_list(), "dialog"))
        shown.push_back(rec.field(0) + "|" + rec.field(1) + "|" + rec.field(2) + "|" + rec.field(3));
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "3|Quillgate updates|Connect to Wi-Fi in the reader settings, then check for updates again.|OK",
                         "1|Version|Quillgate 0.3.1\npocketbook-armv7-softfp|OK"}));
    EXPECT_EQ(qgtest::records_of(app.display_list(), "progressbar").size(), 0u);
}

}  // namespace
