#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The superuser cases would share "/tmp/quillgate-0" with any Quillgate
// session that root runs on the machine unless their /tmp is their own,
// apart from the one of whoever started them.
TEST(SuperuserCases, RunWithATmpOfTheirOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    struct stat ours, starters;
    ASSERT_EQ(::stat("/tmp", &ours), 0);
    ASSERT_EQ(::stat(("/proc/" + std::to_string(::getppid()) + "/root/tmp").c_str(), &starters), 0);
    EXPECT_FALSE(ours.st_dev == starters.st_dev && ours.st_ino == starters.st_ino);
}
