#include "process/update/update_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using qgtest::exists;
using updtest::fake_app;
using updtest::launch;
using updtest::Launch;
using updtest::make_new_version_runnable;
using updtest::snapshot;
using updtest::tool;
using updtest::UpdateRoot;

namespace {

// Sets a file's modification time to seconds ago; a negative number, as a
// clock that went back leaves it, puts it in the future.
void age(const std::string& path, int seconds)
{
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::utimes(path.c_str(), times);
}

}  // namespace

class LauncherShell : public testing::TestWithParam<const char*> {};

// The package's own programs cannot run here (they are ARM headers), so the
// new version fails on its first run: the launcher rolls back with the
// previous installation's tool and starts the previous version once more.
TEST_P(LauncherShell, InstallsOnStatus75AndRollsBackANewVersionThatFailsToStart)
{
    UpdateRoot root;
    root.stage();
    auto before = snapshot(root.path(), 0177700);

    Launch launched = launch(root.path(), {{"old", "75 0"}}, GetParam());
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_NE(launched.result.err.find("Quillgate.app: the new version failed on its first run"), std::string::npos)
        << launched.result.err;
    EXPECT_EQ(launched.runs, "old\nold skip\n");

    auto after = snapshot(root.path(), 0177700);
    for (const char* name : {"bin/quillgate", "bin/quillgate.app", "bin/dropbear", "quillgate.conf",
                             "quillgate.conf.default", "state/password.hash", "notes/readme.txt"})
        EXPECT_EQ(after[name], before[name]) << name;
    EXPECT_FALSE(root.exists(".ota-first-run"));
    EXPECT_EQ(qgtest::read_file(root.sibling("failed") + "/.ota-first-run"), "0.3.2");
    EXPECT_FALSE(exists(root.sibling("new")));
}

INSTANTIATE_TEST_SUITE_P(Shells, LauncherShell, testing::Values("dash", "bash"));

TEST(Launcher, ANewVersionThatStartsAndClosesIsKept)
{
    UpdateRoot root;
    root.stage();
    ASSERT_EQ(tool(root.path(), "update-install").status, 0);
    make_new_version_runnable(root.path());

    Launch launched = launch(root.path(), {{"new", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");
    EXPECT_FALSE(root.exists(".ota-first-run"));
    EXPECT_TRUE(exists(root.sibling("old")));

    // Only the first run decides; later failures are passed on as they are.
    launched = launch(root.path(), {{"new", "1"}});
    EXPECT_EQ(launched.result.status, 1);
    EXPECT_EQ(launched.runs, "new\n");
    EXPECT_EQ(root.read("bin/quillgate.app"), fake_app("new"));
}

TEST(Launcher, ANewVersionThatFailsItsFirstRunIsRolledBackWithItsOwnTool)
{
    UpdateRoot root;
    root.stage();
    ASSERT_EQ(tool(root.path(), "update-install").status, 0);
    make_new_version_runnable(root.path());
    root.write("quillgate.conf", "ssh_port=2400\n");

    Launch launched = launch(root.path(), {{"new", "1"}, {"old", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\nold skip\n");
    EXPECT_EQ(root.read("bin/quillgate.app"), fake_app("old"));
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2400\n");
}

// How a first run ends decides about the new version: a failure of its own
// (its exit status, a signal of its own fault) rolls it back at once; a kill
// from outside (the firmware, the OOM killer, the power button) tells
// nothing, so the version stays and its next start is its first run again.
struct FirstRunEnd {
    std::string status;
    bool rolled_back;
};

class LauncherFirstRun : public testing::TestWithParam<FirstRunEnd> {};

TEST_P(LauncherFirstRun, RollsBackOnlyAVersionThatFailedByItself)
{
    UpdateRoot root;
    root.stage();
    ASSERT_EQ(tool(root.path(), "update-install").status, 0);
    make_new_version_runnable(root.path());

    Launch launched = launch(root.path(), {{"new", GetParam().status}, {"old", "0"}});
    if (GetParam().rolled_back) {
        EXPECT_EQ(launched.result.status, 0) << launched.result.err;
        EXPECT_EQ(launched.runs, "new\nold skip\n");
        EXPECT_EQ(root.read("bin/quillgate.app"), fake_app("old"));
        return;
    }
    EXPECT_EQ(launched.result.status, std::stoi(GetParam().status)) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");
    EXPECT_NE(launched.result.err.find("Quillgate.app: the new version was stopped from outside on its first run (status " +
                                       GetParam().status + "); its next start decides\n"),
              std::string::npos)
        << launched.result.err;
    EXPECT_TRUE(root.exists(".ota-first-run"));
    EXPECT_TRUE(exists(root.sibling("old")));

    launched = launch(root.path(), {{"new", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");
    EXPECT_FALSE(root.exists(".ota-first-run"));
    EXPECT_EQ(root.read("bin/quillgate.app"), fake_app("new"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, LauncherFirstRun,
                         testing::Values(FirstRunEnd{"137", false}, FirstRunEnd{"143", false},
                                         FirstRunEnd{"129", false}, FirstRunEnd{"130", false},
                                         FirstRunEnd{"139", true}, FirstRunEnd{"134", true},
                                         FirstRunEnd{"135", true}, FirstRunEnd{"127", true},
                                         FirstRunEnd{"255", true}));

TEST(Launcher, AFailedInstallationStartsTheApplicationWithoutAskingAgain)
{
    UpdateRoot root;
    // Nothing is staged, so the installation fails.
    Launch launched = launch(root.path(), {{"old", "75 75 75 75 75"}});
    EXPECT_EQ(launched.result.status, 75);
    EXPECT_EQ(launched.runs, "old\nold skip\nold skip\nold skip\n");

    launched = launch(root.path(), {{"old", "3"}});
    EXPECT_EQ(launched.result.status, 3);
    EXPECT_EQ(launched.runs, "old\n");
}

// The reason of a failed installation waits for the next start, which does
// not ask again by itself. An owner who is shown the reason may ask again
// as often as it likes; each time the application starts once more.
TEST(Launcher, AFailedInstallationLeavesItsReasonAndTheOwnerDecidesWhatNext)
{
    UpdateRoot root;
    root.stage();
    std::string package = root.sibling("new") + "/package.zip";
    std::string bytes = qgtest::read_file(package);
    bytes[bytes.size() / 2] ^= 1;
    qgtest::write_file(package, bytes);
    const std::string reason = "Update checksum mismatch. Download again.";
    // A link in the note's place is replaced, not followed.
    std::string note = root.sibling("install-error");
    qgtest::TempDir elsewhere;
    qgtest::write_file(elsewhere.path("target"), "kept");
    ASSERT_EQ(::symlink(elsewhere.path("target").c_str(), note.c_str()), 0);

    Launch launched = launch(root.path(), {{"old", "75 0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "old\nold skip\n");
    EXPECT_NE(launched.result.err.find("quillgate: " + reason + "\nQuillgate.app: the update could not be installed\n"),
              std::string::npos)
        << launched.result.err;
    EXPECT_EQ(qgtest::read_file(note), reason + "\n");
    struct stat st;
    ASSERT_EQ(::lstat(note.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(qgtest::read_file(elsewhere.path("target")), "kept");

    const std::string told = "reason: " + reason + "\n";
    launched = launch(root.path(), {{"old", "75 75 75 75 75 75 0"}}, "dash", {{"QG_TEST_TAKES_REASON", "1"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    std::string expected = "old\n" + told;
    for (int i = 0; i < 6; ++i)
        expected += "old skip\n" + told;
    EXPECT_EQ(launched.runs, expected);
    EXPECT_FALSE(exists(note));
    EXPECT_TRUE(exists(root.sibling("new") + "/package.zip"));
}

TEST(Launcher, FindsTheInstallRootBesideItsApplicationsFolder)
{
    qgtest::TempDir storage;
    std::string root = storage.path("system/share/quillgate");
    qgtest::write_file(root + "/bin/quillgate.app", fake_app("old"), 0755);
    qgtest::write_file(storage.path("applications/Quillgate.app"), qgtest::read_file(updtest::launcher()), 0755);
    qgtest::TempDir scratch;
    qgtest::RunOptions options;
    options.env["QG_TEST_APP_LOG"] = scratch.path("runs");
    options.env["QG_TEST_STATUS_old"] = "4";
    auto result = qgtest::run({"dash", storage.path("applications/Quillgate.app")}, options);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_EQ(qgtest::read_file(scratch.path("runs")), "old\n");
}

// What each interruption of a switch leaves behind, and how the next
// update-install, update-rollback or launch reaches a working installation
// with the settings and credentials of the moment.
class Interrupted : public testing::Test {
protected:
    void SetUp() override
    {
        root.stage();
        root.write("state/password.hash", "verifier set on the old version");
    }

    // A complete installation of the staged update, with runnable programs.
    void install()
    {
        ASSERT_EQ(tool(root.path(), "update-install").status, 0);
        make_new_version_runnable(root.path());
        root.write("quillgate.conf", "ssh_port=2401\n");
    }

    UpdateRoot root;
};

TEST_F(Interrupted, InstallBeforeTheRootWasRenamed)
{
    // A half-built merged tree; the staged update and its request remain.
    qgtest::write_file(root.sibling("merged") + "/junk", "partial");
    qgtest::write_file(root.sibling("merged") + "/.ota-first-run", "0.3.2");
    auto result = tool(root.path(), "update-install");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(root.exists("junk"));
    EXPECT_EQ(root.read("state/password.hash"), "verifier set on the old version");
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2299\n");
    EXPECT_FALSE(exists(root.sibling("merged")));
}

TEST_F(Interrupted, InstallBetweenTheTwoRenames)
{
    // A complete rollback tree that an earlier interrupted rollback left
    // goes when the installation starts; a clock that went back since can
    // make its marker look newer than anything, but nothing decides by
    // file times.
    qgtest::write_file(root.sibling("rollback") + "/.ota-rollback-ready", "ready\n");
    age(root.sibling("rollback") + "/.ota-rollback-ready", -3600);
    install();
    EXPECT_FALSE(exists(root.sibling("rollback")));
    // The merged tree had not been renamed into place yet.
    ASSERT_EQ(::rename(root.path().c_str(), root.sibling("merged").c_str()), 0);
    age(root.sibling("merged") + "/.ota-first-run", 3600);
    qgtest::write_file(root.sibling("failed") + "/quillgate.conf", "ssh_port=2222\n");

    Launch launched = launch(root.path(), {{"new", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2401\n");
    EXPECT_EQ(root.read("state/password.hash"), "verifier set on the old version");
    EXPECT_FALSE(exists(root.sibling("merged")));
    EXPECT_FALSE(root.exists(".ota-first-run"));  // removed after the good first run
    EXPECT_TRUE(exists(root.sibling("old") + "/bin/quillgate"));
}

TEST_F(Interrupted, InstallAfterTheSecondRename)
{
    install();
    // The staged update had not been removed; it is not newer than the new
    // version, so the new version's tool does not install it again. The
    // built tool is the old version, so a staged copy of its own version
    // stands in for that here.
    root.stage_by_hand("0.3.1", updtest::kRequest);
    auto before = snapshot(root.path());
    auto result = tool(root.path(), "update-install");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(root.path()), before);

    Launch launched = launch(root.path(), {{"new", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");
}

TEST_F(Interrupted, RollbackBeforeTheRootWasRenamed)
{
    install();
    qgtest::write_file(root.sibling("rollback") + "/junk", "partial");
    qgtest::write_file(root.sibling("rollback") + "/.ota-rollback-ready", "ready\n");
    auto result = tool(root.path(), "update-rollback");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(root.exists("junk"));
    EXPECT_FALSE(root.exists(".ota-rollback-ready"));
    EXPECT_EQ(root.read("bin/quillgate.app"), fake_app("old"));
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2401\n");
    EXPECT_EQ(root.read("state/password.hash"), "verifier set on the old version");
    EXPECT_FALSE(exists(root.sibling("rollback")));
}

TEST_F(Interrupted, RollbackBetweenTheTwoRenames)
{
    install();
    // A complete merged tree that an earlier interrupted installation left
    // goes when the rollback starts, however new its marker looks.
    qgtest::write_file(root.sibling("merged") + "/.ota-first-run", "0.3.2");
    age(root.sibling("merged") + "/.ota-first-run", -3600);
    ASSERT_EQ(tool(root.path(), "update-rollback").status, 0);
    EXPECT_FALSE(exists(root.sibling("merged")));
    // The rollback tree, complete and marked, had not been renamed into
    // place; the staged update was still there.
    ASSERT_EQ(::rename(root.path().c_str(), root.sibling("rollback").c_str()), 0);
    qgtest::write_file(root.sibling("rollback") + "/.ota-rollback-ready", "ready\n");
    age(root.sibling("rollback") + "/.ota-rollback-ready", 3600);
    qgtest::write_file(root.sibling("new") + "/.ready", "staged");

    Launch launched = launch(root.path(), {{"old", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "old\n");
    EXPECT_EQ(root.read("bin/quillgate.app"), fake_app("old"));
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2401\n");
    EXPECT_EQ(root.read("state/password.hash"), "verifier set on the old version");
    EXPECT_FALSE(root.exists(".ota-rollback-ready"));
    EXPECT_FALSE(exists(root.sibling("rollback")));
    EXPECT_FALSE(exists(root.sibling("new")));
}

TEST_F(Interrupted, RollbackAfterTheSecondRename)
{
    install();
    ASSERT_EQ(tool(root.path(), "update-rollback").status, 0);
    // Neither the staged update nor the completion mark had been removed.
    root.write(".ota-rollback-ready", "ready\n");
    qgtest::write_file(root.sibling("new") + "/.ready", "staged");

    Launch launched = launch(root.path(), {{"old", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "old\n");
    EXPECT_FALSE(root.exists(".ota-rollback-ready"));
    EXPECT_FALSE(exists(root.sibling("new")));
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2401\n");
}

// Work trees that interrupted work left beside a complete installation are
// removed at the next start, the marker first, so that none can be taken
// for the tree of a later switch; the replaced installations stay.
TEST_F(Interrupted, WorkTreesBesideACompleteInstallationAreRemoved)
{
    install();
    qgtest::write_file(root.sibling("rollback") + "/.ota-rollback-ready", "ready\n");
    qgtest::write_file(root.sibling("rollback") + "/bin/quillgate.app", fake_app("old"), 0755);
    qgtest::write_file(root.sibling("merged") + "/.ota-first-run", "0.3.2");
    qgtest::write_file(root.sibling("failed") + "/junk", "partly removed");

    Launch launched = launch(root.path(), {{"new", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");
    EXPECT_FALSE(exists(root.sibling("rollback")));
    EXPECT_FALSE(exists(root.sibling("merged")));
    EXPECT_TRUE(exists(root.sibling("old") + "/bin/quillgate"));
    EXPECT_TRUE(exists(root.sibling("failed") + "/junk"));
}

// A switch whose second rename failed and whose rename back failed too
// keeps its work tree (see above). Without any work tree, the installation
// an installation moved aside comes back before one a rollback moved aside,
// whatever their times.
TEST_F(Interrupted, WithoutAWorkTreeTheReplacedInstallationComesBack)
{
    install();
    ASSERT_EQ(tool(root.path(), "update-rollback").status, 0);
    std::filesystem::remove_all(root.sibling("old"));
    ASSERT_EQ(::rename(root.path().c_str(), root.sibling("old").c_str()), 0);
    age(root.sibling("old") + "/bin", 3600);

    Launch launched = launch(root.path(), {{"old", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "old\n");
    EXPECT_EQ(root.read("bin/quillgate.app"), fake_app("old"));
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2401\n");
    EXPECT_FALSE(exists(root.sibling("old")));
    EXPECT_TRUE(exists(root.sibling("failed")));

    // Only the tree a rollback moved aside is left.
    ASSERT_EQ(::rename(root.path().c_str(), root.sibling("old").c_str()), 0);
    std::filesystem::remove_all(root.sibling("old"));
    launched = launch(root.path(), {{"new", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");
    EXPECT_FALSE(exists(root.sibling("failed")));
}
