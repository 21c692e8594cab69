// The whole update cycle on the ARM programs under qemu: version N
// installed, N+1 staged by this machine's core, installed by the ARM tool of
// N and rolled back by the ARM tool of N+1, directly and through the
// package's launcher.
#include "arm_release.hpp"

#include "process/update/update_support.hpp"
#include "support/temp_dir.hpp"

#include <chrono>

using namespace std::chrono_literals;

namespace {

std::string version_line(const std::string& version)
{
    return "Quillgate " + version + " (pocketbook-armv7-softfp)\n";
}

// What `bin/quillgate --version` of an install root answers under qemu.
std::string reported_version(const std::string& root)
{
    auto result = qgtest::run(armtest::arm({root + "/bin/quillgate", "--version"}), {}, 60s);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

void expect_programs_of(const updtest::UpdateRoot& root, const armtest::Release& release,
                        std::vector<std::string> names = {std::begin(armtest::kPrograms), std::end(armtest::kPrograms)})
{
    for (const auto& name : names)
        EXPECT_EQ(root.read("bin/" + name), qgtest::read_file(release.program(name))) << name;
}

TEST(ArmUpdate, ToolOfNInstallsNPlusOneWhoseToolRollsBack)
{
    armtest::Release n = armtest::release(0);
    armtest::Release next = armtest::release(1);
    updtest::UpdateRoot root;
    armtest::install_release(root, n);
    auto state = updtest::snapshot(root.path("state"));
    armtest::stage(root, next);
    EXPECT_EQ(reported_version(root.path()), version_line(n.version));

    auto installed = qgtest::run(armtest::arm({root.path("bin/quillgate"), "--root", root.path(), "update-install"}),
                                 {}, 120s);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(reported_version(root.path()), version_line(next.version));
    expect_programs_of(root, next);
    EXPECT_EQ(root.read(".ota-first-run"), next.version);
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2299\n");
    EXPECT_EQ(root.read("notes/readme.txt"), "user data");
    EXPECT_EQ(updtest::snapshot(root.path("state")), state);
    EXPECT_FALSE(qgtest::exists(root.sibling("new")));

    auto rolled = qgtest::run(armtest::arm({root.path("bin/quillgate"), "--root", root.path(), "update-rollback"}),
                              {}, 120s);
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_EQ(reported_version(root.path()), version_line(n.version));
    expect_programs_of(root, n);
    EXPECT_FALSE(root.exists(".ota-first-run"));
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2299\n");
    EXPECT_EQ(updtest::snapshot(root.path("state")), state);
}

// The launcher under dash: N's application (a stand-in: the skeleton cannot
// ask for an update yet) exits with 75, the launcher has the ARM tool of N
// install N+1 and starts N+1's ARM application, which cannot run on the
// link-only libinkview.so; so the first run fails and the launcher has the
// ARM tool of N+1 roll back to N, whose application then starts again.
TEST(ArmUpdate, LauncherInstallsAndRollsBackAFailedFirstRun)
{
    ASSERT_TRUE(armtest::binfmt_ready()) << "the launcher starts ARM programs only with qemu registered for them";
    armtest::Release n = armtest::release(0);
    armtest::Release next = armtest::release(1);
    updtest::UpdateRoot root;
    armtest::install_release(root, n, {"quillgate", "dropbear", "dropbearkey", "vsftpd"});
    auto state = updtest::snapshot(root.path("state"));
    armtest::stage(root, next);

    qgtest::TempDir logs;
    qgtest::RunOptions options;
    options.env["QG_TEST_APP_LOG"] = logs.path("app.log");
    options.env["QG_TEST_STATUS_old"] = "75";
    options.env["LD_LIBRARY_PATH"] = armtest::environment("QG_ARM_LIBRARIES");
    options.unset_env = {"QG_UPDATE_SKIP"};
    auto launched = qgtest::run({"dash", QG_SOURCE_DIR "/dist/launcher", root.path()}, options, 300s);
    EXPECT_EQ(launched.status, 0) << launched.err;
    const std::string failed = "Quillgate.app: the new version failed on its first run (status ";
    std::size_t at = launched.err.find(failed);
    ASSERT_NE(at, std::string::npos) << launched.err;
    int status = std::atoi(launched.err.c_str() + at + failed.size());
    EXPECT_TRUE(status != 0 && status != 75 && status != 126 && status != 127) << launched.err;
    EXPECT_NE(launched.err.find("); rolling back\n", at), std::string::npos) << launched.err;
    EXPECT_EQ(qgtest::read_file(logs.path("app.log")), "old\nold skip\n");

    EXPECT_EQ(reported_version(root.path()), version_line(n.version));
    expect_programs_of(root, n, {"quillgate", "dropbear", "dropbearkey", "vsftpd"});
    EXPECT_EQ(reported_version(root.sibling("failed")), version_line(next.version));
    EXPECT_EQ(qgtest::read_file(root.sibling("failed") + "/bin/quillgate.app"),
              qgtest::read_file(next.program("quillgate.app")));
    EXPECT_FALSE(root.exists(".ota-first-run"));
    EXPECT_FALSE(qgtest::exists(root.sibling("new")));
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2299\n");
    EXPECT_EQ(updtest::snapshot(root.path("state")), state);
}

}  // namespace
