/*
 * Checks that acquire_update_lock refuses a lock file that belongs to another account or is a
 * symbolic link, and accepts it again once it is restored. The steps build on each other: the
 * first call leaves the file in place, and each tampering is undone before the next, so a refusal
 * has one cause only.
 */
#include "foundation/report.hpp"
#include "update/layout.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string lock_path()
{
    char path[128];
    std::snprintf(path, sizeof path, "/tmp/quillgate-%lu/update.lock", static_cast<unsigned long>(::geteuid()));
    return path;
}

}  // namespace

// Only the superuser can hand the lock file to somebody else or leave a
// link in its place.
TEST(UpdateLock, AForeignOrLinkedLockFileIsNeverUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    int fd = qg::acquire_update_lock();
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string path = lock_path();

    testing::internal::CaptureStderr();
    // The file stays a regular one here, so only its owner can cause the refusal.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(qg::acquire_update_lock(), -1);
    EXPECT_STREQ(qg::last_error, "Another update is already in progress.");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);

    std::string aside = path + ".aside";
    ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
    // The link leads to the genuine lock file, so following it would succeed.
    ASSERT_EQ(::symlink(aside.c_str(), path.c_str()), 0);
    EXPECT_EQ(qg::acquire_update_lock(), -1);
    EXPECT_STREQ(qg::last_error, "Cannot open update lock.");
    ::unlink(path.c_str());
    ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
    testing::internal::GetCapturedStderr();

    fd = qg::acquire_update_lock();
    EXPECT_GE(fd, 0);
    struct stat st;
    // lstat looks at the path itself, so a link left there would show its own mode.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(fd);
}
