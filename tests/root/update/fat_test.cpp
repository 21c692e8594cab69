// Updates where the install root lies on the reader's FAT storage: there the
// mount, not chmod, decides the modes of files.
#include "process/update/update_support.hpp"
#include "support/fat_mount.hpp"

#include "foundation/report.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

using qgtest::FatMount;
using updtest::tool;
using updtest::UpdateRoot;

namespace {

struct passwd* test_account()
{
    struct passwd* account = ::getpwnam("quillgate-test");
    return account != nullptr ? account : ::getpwnam("nobody");
}

TEST(UpdateOnFat, InstallsAndRollsBackWhereTheMountMakesFilesRunnable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    struct passwd* account = test_account();
    ASSERT_NE(account, nullptr);
    FatMount fat(account->pw_uid, account->pw_gid, 022);
    ASSERT_TRUE(fat.ready()) << fat.why_not();
    UpdateRoot root(fat.path());
    std::string old_program = root.read("bin/quillgate");
    root.stage();

    auto installed = tool(root.path(), "update-install");
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(root.read("bin/quillgate"), qgtest::arm_program("quillgate 0.3.2\n"));
    EXPECT_EQ(root.read("state/password.hash"), "old verifier");

    auto rolled = tool(root.path(), "update-rollback");
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_EQ(root.read("bin/quillgate"), old_program);
    EXPECT_EQ(root.read("state/password.hash"), "old verifier");
}

// A mount that leaves files without execute bits would get programs nobody
// can start: the installation refuses, names the storage and stays as it
// was.
TEST(UpdateOnFat, StorageThatCannotRunProgramsIsBlamedAndTheInstallationStays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    struct passwd* account = test_account();
    ASSERT_NE(account, nullptr);
    FatMount fat(account->pw_uid, account->pw_gid, 0133);
    ASSERT_TRUE(fat.ready()) << fat.why_not();
    UpdateRoot root(fat.path());
    std::string old_program = root.read("bin/quillgate");
    root.stage();

    auto installed = tool(root.path(), "update-install");
    EXPECT_EQ(installed.status, 1);
    EXPECT_NE(installed.err.find("quillgate: This storage cannot hold runnable update programs.\n"), std::string::npos)
        << installed.err;
    EXPECT_EQ(root.read("bin/quillgate"), old_program);
}

}  // namespace
