// Updates where the install root lies on the reader's FAT storage: there the
// mount, not chmod, decides the modes of files.
#include "process/update/update_support.hpp"
#include "support/fat_mount.hpp"
#include "support/quillgate.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

using qgtest::FatMount;
using updtest::tool;
using updtest::UpdateRoot;

namespace {

// An install root on a fresh FAT mount owned by the test account, whose
// files get the modes 0777 less file_mask.
class UpdateOnFat : public testing::Test {
protected:
    void mount(mode_t file_mask)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
        struct passwd* account = qgtest::unprivileged_account();
        ASSERT_NE(account, nullptr);
        fat = std::make_unique<FatMount>(account->pw_uid, account->pw_gid, file_mask);
        ASSERT_TRUE(fat->ready()) << fat->why_not();
        root = std::make_unique<UpdateRoot>(fat->path());
        old_program = root->read("bin/quillgate");
        root->stage();
    }
    std::unique_ptr<FatMount> fat;
    std::unique_ptr<UpdateRoot> root;
    std::string old_program;
};

TEST_F(UpdateOnFat, InstallsAndRollsBackWhereTheMountMakesFilesRunnable)
{
    mount(022);
    if (IsSkipped() || HasFatalFailure())
        return;
    auto installed = tool(root->path(), "update-install");
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(root->read("bin/quillgate"), qgtest::arm_program("quillgate 0.3.2\n"));
    EXPECT_EQ(root->read("state/password.hash"), "old verifier");

    auto rolled = tool(root->path(), "update-rollback");
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_EQ(root->read("bin/quillgate"), old_program);
    EXPECT_EQ(root->read("state/password.hash"), "old verifier");
}

// A mount that leaves files without execute bits would get programs nobody
// can start: the installation refuses, names the storage and stays as it
// was.
TEST_F(UpdateOnFat, StorageThatCannotRunProgramsIsBlamedAndTheInstallationStays)
{
    mount(0133);
    if (IsSkipped() || HasFatalFailure())
        return;
    auto installed = tool(root->path(), "update-install");
    EXPECT_EQ(installed.status, 1);
    EXPECT_NE(installed.err.find("quillgate: This storage cannot hold runnable update programs.\n"), std::string::npos)
        << installed.err;
    EXPECT_EQ(root->read("bin/quillgate"), old_program);
}

}  // namespace
