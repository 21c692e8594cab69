// Cases that only the superuser can set up.
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class AsRoot : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
    }
};

// An id that no account in the database has.
constexpr uid_t kNoAccount = 54321;

TEST_F(AsRoot, UserIdWithoutAccountCannotLoadSettings)
{
    qgtest::InstallRoot root;
    ::chmod(root.path().c_str(), 0755);
    qgtest::RunOptions as_nobody;
    as_nobody.uid = kNoAccount;
    auto r = qgtest::quillgate(root, {"doctor"}, as_nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillgate: cannot determine the launching account\n");
}

TEST_F(AsRoot, DirectoryOfAnotherOwnerIsNotPrivate)
{
    qgtest::TempDir dir;
    std::string path = dir.path("theirs");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), kNoAccount, kNoAccount), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::ensure_private_dir(path.c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(qg::last_error), path + " must be an owned, private directory");
}

}  // namespace
