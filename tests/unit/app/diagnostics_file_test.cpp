// "diagnostics.txt" is written only as a new private file of its own, and
// a write the storage refuses is told as a failure.
#include "diagnostics_file.hpp"

#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class DiagnosticsFile : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qg::load_settings(state_.settings, dir_.path().c_str()), 0);
        state_.card = 1;
    }

    qgtest::TempDir dir_;
    qg::AppState state_{};
};

TEST_F(DiagnosticsFile, NeverFollowsALinkInTheInstallRoot)
{
    qgtest::TempDir elsewhere;
    qgtest::write_file(elsewhere.path("target"), "kept");
    ASSERT_EQ(::symlink(elsewhere.path("target").c_str(), dir_.path("diagnostics.txt").c_str()), 0);
    qg::save_diagnostics(state_);
    EXPECT_STREQ(state_.messages[1], "Could not save diagnostics.");
    EXPECT_EQ(qgtest::read_file(elsewhere.path("target")), "kept");
}

TEST_F(DiagnosticsFile, TellsAWriteTheStorageRefused)
{
    // In a child, where a file size limit stands in for a full storage.
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        qg::save_diagnostics(state_);
        ::_exit(std::string(state_.messages[1]) == "Could not save diagnostics." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    qg::save_diagnostics(state_);
    EXPECT_STREQ(state_.messages[1], "Saved diagnostics.txt in the app folder.");
    EXPECT_EQ(qgtest::mode_of(dir_.path("diagnostics.txt")), 0600u);
}

}  // namespace
