// The account part of the doctor report as the superuser and as a user id
// without an account.
#include "settings/settings.hpp"
#include "support/doctor_report.hpp"
#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNoAccount = 54321;

class DoctorAsRoot : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
        std::memset(&settings, 0, sizeof settings);
        std::strcpy(settings.root, dir.path().c_str());
        std::strcpy(settings.state_dir, dir.path("state").c_str());
        std::strcpy(settings.bind_address, "0.0.0.0");
        std::strcpy(settings.ftp_user, "reader");
    }

    // The lines from "UID" to "Shell" and the FTP mode line.
    static std::string account_lines(const qgtest::DoctorReport& r)
    {
        std::string text;
        for (const std::string& line : r.lines)
            for (const char* label : {"UID: ", "Account: ", "Shell: ", "FTP mode: "})
                if (line.rfind(label, 0) == 0)
                    text += line + "\n";
        return text;
    }

    qgtest::TempDir dir;
    qg::Settings settings;
};

TEST_F(DoctorAsRoot, SuperuserIsPrivileged)
{
    auto r = qgtest::doctor_report(settings, "/nonexistent");
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(account_lines(r), "UID: 0 GID: 0\n"
                                "Account: root\n"
                                "Shell: " + std::string(::getpwuid(0)->pw_shell) + "\n"
                                "FTP mode: privileged; non-root target account and chroot required\n");
}

TEST_F(DoctorAsRoot, UserIdWithoutAccount)
{
    ::chmod(dir.path().c_str(), 0755);
    auto result = qgtest::run_isolated(0, [&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNoAccount) != 0 || ::setuid(kNoAccount) != 0)
            return std::string("cannot change user");
        auto r = qgtest::doctor_report(settings, "/nonexistent");
        return r.result == 0 ? account_lines(r) : "report failed";
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "UID: 54321 GID: 54321\n"
                       "Account: unknown\n"
                       "Shell: unknown\n"
                       "FTP mode: current user; starting directory only, no chroot confinement\n");
}

}  // namespace
