/*
 * Runs installations and rollbacks of updates on throwaway roots and judges them by comparing
 * snapshots of the whole tree from before and after. A staged update waits in a sibling folder
 * "new"; installing it keeps the replaced tree as "old", and rolling back keeps the tree it
 * replaced as "failed", while the work folders "merged" and "rollback" must be gone at the end.
 * Refused operations must leave the root as it was. Some tests run the command line tool, others
 * call the qg functions directly to reach roots the tool would not pass on.
 */
#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "process/update/update_support.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"
#include "update/install.hpp"
#include "update/layout.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using qgtest::exists;
using updtest::snapshot;
using updtest::tool;
using updtest::UpdateRoot;

namespace {

// Covers the file type, the special bits and the owner's permissions, and leaves out those of
// group and others: under it 0100755 and 0100700 both become 0100700. Files carried over into
// another tree are compared this way.
constexpr mode_t kCopied = 0177700;
constexpr const char* kStopBoth = "quillgate: Stop both SSH and FTP before installing or rolling back an update.\n";

// The name is part of the contents, so a program installed under another one's name fails the
// comparison.
std::string new_program(const std::string& name) { return qgtest::arm_program(name + " 0.3.2\n"); }

}  // namespace

// Goes through a whole life of an update: install, change settings on the new version, roll back,
// then try to roll back once more.
TEST(UpdateInstall, MergesTheStagedPackageWithTheInstallationsData)
{
    UpdateRoot root;
    root.stage();
    auto before = snapshot(root.path());
    // The full snapshot is for the old tree, which must be kept exactly; the masked one is for
    // files carried over, whose group and other permissions may differ.
    auto before_copied = snapshot(root.path(), kCopied);

    auto result = tool(root.path(), "update-install");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");

    // Data of the installation is carried over untouched.
    auto after = snapshot(root.path(), kCopied);
    for (const char* kept : {"quillgate.conf", "state", "state/password.hash", "state/authorized_keys", "notes",
                             "notes/readme.txt", "library-scan.log"})
        EXPECT_EQ(after[kept], before_copied[kept]) << kept;
    // Only the programs, the settings default and the first-run mark are new.
    for (const char* name : {"quillgate", "quillgate.app", "dropbear", "dropbearkey", "vsftpd"}) {
        EXPECT_EQ(root.read(std::string("bin/") + name), new_program(name)) << name;
        EXPECT_EQ(root.mode(std::string("bin/") + name), 0755u) << name;
    }
    EXPECT_EQ(root.read("quillgate.conf.default"), qgtest::read_file(std::string(QG_SOURCE_DIR) +
                                                                      "/dist/quillgate.conf.default"));
    // The mark holds the new version alone, with no line end.
    EXPECT_EQ(root.read(".ota-first-run"), "0.3.2");
    EXPECT_FALSE(root.exists("Quillgate.app"));
    std::set<std::string> names;
    for (const auto& [name, value] : after)
        names.insert(name);
    // Comparing the full sets of names finds files that were lost and files that should not be
    // there, which the checks by name above would miss.
    std::set<std::string> expected;
    for (const auto& [name, value] : before)
        expected.insert(name);
    expected.insert(".ota-first-run");
    for (const char* name : {"bin/dropbearkey", "bin/vsftpd"})
        expected.insert(name);
    EXPECT_EQ(names, expected);

    // The previous installation is kept whole; the staged update is gone.
    EXPECT_EQ(snapshot(root.sibling("old")), before);
    EXPECT_FALSE(exists(root.sibling("new")));
    EXPECT_FALSE(exists(root.sibling("merged")));

    // Settings and passwords change on the new version; a rollback brings
    // back the old programs and keeps them.
    root.write("quillgate.conf", "ssh_port=2300\n");
    root.write("state/ftp-password.hash", "new verifier");
    // Taken after the edits, because the rollback must keep them in the root and also leave this
    // exact tree behind as "failed".
    auto changed = snapshot(root.path());
    auto changed_copied = snapshot(root.path(), kCopied);
    auto rollback = tool(root.path(), "update-rollback");
    ASSERT_EQ(rollback.status, 0) << rollback.err;
    EXPECT_EQ(rollback.out + rollback.err, "");
    auto rolled = snapshot(root.path(), kCopied);
    for (const char* name : {"bin", "bin/quillgate", "bin/quillgate.app", "bin/dropbear", "quillgate.conf.default"})
        EXPECT_EQ(rolled[name], before_copied[name]) << name;
    // The masked comparison cannot see group and other permissions, so the exact mode is checked
    // apart: owner only.
    EXPECT_EQ(root.mode("bin/quillgate"), 0700u);
    // This program came with the new version, so it has to go with it.
    EXPECT_EQ(rolled.count("bin/vsftpd"), 0u);
    // Compared with the state after the edits, not with the one before the installation.
    for (const char* name : {"quillgate.conf", "state/password.hash", "state/ftp-password.hash", "notes/readme.txt"})
        EXPECT_EQ(rolled[name], changed_copied[name]) << name;
    EXPECT_FALSE(root.exists(".ota-first-run"));
    EXPECT_FALSE(root.exists(".ota-rollback-ready"));
    EXPECT_EQ(snapshot(root.sibling("failed")), changed);
    EXPECT_FALSE(exists(root.sibling("rollback")));

    // A rollback works once: the second ends with status 1, prints no error and changes nothing.
    auto again = tool(root.path(), "update-rollback");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(snapshot(root.path(), kCopied), rolled);
}

TEST(UpdateInstall, EachInstallationReplacesTheKeptPreviousOne)
{
    UpdateRoot root;
    // This file would show up in the last comparison if the replaced tree were laid over the older
    // one instead of taking its place.
    qgtest::write_file(root.sibling("old") + "/stale", "from an earlier installation");
    root.stage();
    auto before = snapshot(root.path());
    ASSERT_EQ(tool(root.path(), "update-install").status, 0);
    EXPECT_EQ(snapshot(root.sibling("old")), before);
}

TEST(UpdateInstall, RefusalsLeaveTheInstallationAsItWas)
{
    struct Case {
        const char* name;
        std::string request;  // written as ".install"; empty: none
        std::string version = "0.3.2";
        std::string err = "";
    };
    // A valid request is two lines, the model and the firmware, each with its line end. The first
    // cases break that or name another reader; the last two pair a valid request with a version
    // not newer than the running 0.3.1. Only the unsupported reader gets a message, the others are
    // refused silently.
    const Case cases[] = {
        {"no install request", ""},
        {"three lines", updtest::kRequest + "extra\n"},
        {"no final line end", updtest::kRequest.substr(0, updtest::kRequest.size() - 1)},
        {"one line", std::string(qgtest::kTestModel) + "\n"},
        {"unsupported reader", "PocketBook 614\nU614.6.10.1\n", "0.3.2",
         "quillgate: Invalid update information or unsupported reader.\n"},
        {"staged version equal to the running one", updtest::kRequest, "0.3.1"},
        {"staged version older than the running one", updtest::kRequest, "0.2.9"},
    };
    for (const Case& c : cases) {
        // A fresh root for each case, so that no refusal depends on what the one before it left.
        UpdateRoot root;
        root.stage_by_hand(c.version, c.request);
        // A work tree left by an earlier, interrupted attempt is cleared.
        qgtest::write_file(root.sibling("merged") + "/junk", "x");
        auto before = snapshot(root.path());
        auto staged = snapshot(root.sibling("new"));

        auto result = tool(root.path(), "update-install");
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(snapshot(root.path()), before) << c.name;
        EXPECT_EQ(snapshot(root.sibling("new")), staged) << c.name;
        EXPECT_FALSE(exists(root.sibling("merged"))) << c.name;
        // No "old" folder means that the switch did not take place.
        EXPECT_FALSE(exists(root.sibling("old"))) << c.name;
    }
}

TEST(UpdateInstall, AStagedPackageThatNoLongerVerifiesIsNotInstalled)
{
    UpdateRoot root;
    root.stage();
    std::string package = root.sibling("new") + "/package.zip";
    std::string bytes = qgtest::read_file(package);
    // Flipping one bit keeps the package's size, so only its contents can give it away.
    bytes[100] ^= 1;
    qgtest::write_file(package, bytes);
    auto before = snapshot(root.path());
    auto result = tool(root.path(), "update-install");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "quillgate: Update checksum mismatch. Download again.\n");
    EXPECT_EQ(snapshot(root.path()), before);
}

// The command line hands over the canonical root; every update operation
// still refuses a root whose siblings would not lie beside the real
// installation.
// A staged update whose removal was cut short (its package gone, its
// description and request left) is cleared instead of failing every
// installation with the same message.
TEST(UpdateInstall, AHalfRemovedStagedUpdateIsClearedAway)
{
    UpdateRoot root;
    root.stage();
    ASSERT_EQ(::unlink((root.sibling("new") + "/package.zip").c_str()), 0);
    auto before = snapshot(root.path());
    auto result = tool(root.path(), "update-install");
    EXPECT_EQ(result.status, 1);
    // Clearing up is not reported as an error, but the status is still 1 because nothing was
    // installed.
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_FALSE(exists(root.sibling("new")));
    EXPECT_EQ(snapshot(root.path()), before);
}

// An installation cut after its switch leaves the staged update of the
// version now running, and a cut removal half of one; the application's
// start clears either away, and keeps a newer one.
TEST(UpdateInstall, AStagedUpdateThatIsSpentIsClearedAtStart)
{
    UpdateRoot root;
    // 0.3.1 is the version already running, so this update has nothing left to do even though its
    // files are complete.
    root.stage_by_hand("0.3.1", updtest::kRequest);
    qg::clear_spent_staged_update(root.path().c_str(), qgtest::kTestModel, qgtest::kTestFirmware);
    EXPECT_FALSE(exists(root.sibling("new")));

    root.stage();
    // Here the removal was cut the other way round: the description is gone and the package is
    // still there.
    ASSERT_EQ(::unlink((root.sibling("new") + "/.ready").c_str()), 0);
    qg::clear_spent_staged_update(root.path().c_str(), qgtest::kTestModel, qgtest::kTestFirmware);
    EXPECT_FALSE(exists(root.sibling("new")));

    // Complete and newer than the running version, so it has to survive the same call.
    root.stage();
    qg::clear_spent_staged_update(root.path().c_str(), qgtest::kTestModel, qgtest::kTestFirmware);
    EXPECT_TRUE(exists(root.sibling("new") + "/package.zip"));
}

TEST(UpdateInstall, RootsWithATrailingSlashOrThroughALinkAreRefused)
{
    UpdateRoot root;
    root.stage();
    // Puts in place the mark a finished installation leaves, so that the rollback is not tried on
    // a root that lacks it.
    root.write(".ota-first-run", "0.3.1");
    std::string link = root.path() + "-ota-link";
    ASSERT_EQ(::symlink(root.path().c_str(), link.c_str()), 0);
    auto before = snapshot(root.path());
    auto staged = snapshot(root.sibling("new"));
    const std::string message = "Update installation root must be a real directory with no trailing slash.";
    qg::UpdateInfo info{};
    std::string ready = qgtest::read_file(root.sibling("new") + "/.ready");
    // Read from a valid staged update, so that stage_update below can only fail because of the
    // root it is given.
    ASSERT_EQ(qg::parse_update_info(ready.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), 0);
    // Sibling names are made by adding to the root's path. For a root /a/b the form /a/b/ would
    // give /a/b/-ota-new, inside the installation, and a link would give a name beside the link.
    for (const std::string& given : {root.path() + "/", link, std::string("/"), root.path() + "/bin/.."}) {
        qg::Settings settings{};
        ASSERT_EQ(qg::load_settings(settings, root.path().c_str()), 0);
        // The settings are loaded from the real root and only this field is replaced, so nothing
        // else in them can cause the refusal.
        std::snprintf(settings.root, sizeof settings.root, "%s", given.c_str());
        qg::UpdateInfo read{};
        // Keeps the expected error messages out of the test's output. Only one capture can be open
        // at a time, so each round has to end it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(qg::install_update(settings), -1) << given;
        EXPECT_EQ(qg::last_error, message) << given;
        EXPECT_EQ(qg::rollback_update(settings), -1) << given;
        EXPECT_EQ(qg::last_error, message) << given;
        EXPECT_EQ(qg::read_staged_update(given.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, read), -1);
        EXPECT_EQ(qg::request_install(given.c_str(), qgtest::kTestModel, qgtest::kTestFirmware), -1);
        EXPECT_EQ(qg::stage_update(given.c_str(), (root.sibling("new") + "/package.zip").c_str(), info,
                                   qgtest::kTestModel, qgtest::kTestFirmware),
                  -1);
        // Staging fails with a message of its own, not the one the installation and the rollback
        // share.
        EXPECT_EQ(qg::last_error, std::string("Cannot create update staging folder.")) << given;
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(snapshot(root.path()), before);
    EXPECT_EQ(snapshot(root.sibling("new")), staged);
    EXPECT_FALSE(exists(root.sibling("merged")));
    EXPECT_FALSE(exists(root.sibling("rollback")));
    ::unlink(link.c_str());
}

TEST(UpdateInstall, ASecondUpdaterIsTurnedAway)
{
    UpdateRoot root;
    root.stage();
    root.write(".ota-first-run", "0.3.1");
    auto before = snapshot(root.path());
    // Held by the test process itself, so the tool, started as another process, finds it taken.
    // Both operations have to respect the same lock.
    int lock = qg::acquire_update_lock();
    ASSERT_GE(lock, 0);
    for (const char* word : {"update-install", "update-rollback"}) {
        auto result = tool(root.path(), word);
        EXPECT_EQ(result.status, 1) << word;
        EXPECT_EQ(result.err, "quillgate: Another update is already in progress.\n") << word;
    }
    ::close(lock);
    EXPECT_EQ(snapshot(root.path()), before);
    EXPECT_TRUE(exists(root.sibling("new")));
    EXPECT_FALSE(exists(root.sibling("merged")));
    EXPECT_FALSE(exists(root.sibling("rollback")));
}

TEST(UpdateInstall, RunningServicesStopTheSwitchAtOnce)
{
    qgtest::ServiceRoot root;
    root.configure();
    auto start = qgtest::quillgate(root, {"background-start", "ssh"});
    ASSERT_EQ(start.status, 0) << start.err;

    qgtest::TempDir packages;
    auto built = qgtest::build_package(packages.path(), "0.3.2");
    qg::UpdateInfo info{};
    std::string channel = qgtest::read_file(built.channel);
    ASSERT_EQ(qg::parse_update_info(channel.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), 0);
    ASSERT_EQ(qg::stage_update(root.path().c_str(), built.archive.c_str(), info, qgtest::kTestModel,
                               qgtest::kTestFirmware),
              0);
    ASSERT_EQ(qg::request_install(root.path().c_str(), qgtest::kTestModel, qgtest::kTestFirmware), 0);
    root.write(".ota-first-run", "0.3.1");
    auto before = snapshot(root.path());

    // Both commands must refuse within two seconds, which shows that they do not wait for the
    // service to end.
    for (const char* word : {"update-install", "update-rollback"}) {
        auto began = std::chrono::steady_clock::now();
        auto result = tool(root.path(), word);
        EXPECT_EQ(result.status, 1) << word;
        EXPECT_NE(result.err.find(kStopBoth), std::string::npos) << word << ": " << result.err;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << word;
    }
    // Matches only at the very start of the output; ssh=0 there would mean that a refused update
    // had stopped the service.
    auto status = qgtest::quillgate(root, {"background-status"});
    EXPECT_EQ(status.out.rfind("ssh=0 ", 0), std::string::npos) << status.out;

    auto stop = qgtest::quillgate(root, {"background-stop", "ssh"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(snapshot(root.path()), before);
    std::error_code ignored;
    // Of all the sibling folders only the staged update may be left after the refusals.
    for (const char* suffix : updtest::kSuffixes)
        EXPECT_TRUE(suffix == std::string("new") || !exists(root.path() + "-ota-" + suffix)) << suffix;
    // The staged folder lies beside the root, not inside it, so it is removed separately.
    std::filesystem::remove_all(root.path() + "-ota-new", ignored);
}
