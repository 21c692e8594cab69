// What a power cut right after a save or an accepted update leaves on the
// medium: "saved" and "accepted" must already be there.
#include "credentials/verifier.hpp"
#include "process/update/update_support.hpp"
#include "settings/settings.hpp"
#include "support/power_cut_disk.hpp"
#include "support/quillgate.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {

class PowerCut : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
        disk = std::make_unique<qgtest::PowerCutDisk>();
        ASSERT_TRUE(disk->ready()) << disk->why_not();
    }

    // Names in folder that start with prefix: temporary files of a save.
    static std::vector<std::string> strays(const std::string& folder, const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(prefix))
                found.push_back(entry.path().filename().string());
        return found;
    }

    std::unique_ptr<qgtest::PowerCutDisk> disk;
};

TEST_F(PowerCut, AfterASaveTheMediumHoldsTheNewSettingsAndVerifier)
{
    qgtest::InstallRoot root(disk->path());
    root.write("quillgate.conf", "ssh_port=2299\n");
    ::sync();
    qg::Settings settings{};
    ASSERT_EQ(qg::load_settings(settings, root.path().c_str()), 0);
    std::strcpy(settings.ftp_user, qgtest::unprivileged_account()->pw_name);
    ASSERT_EQ(qg::set_password(settings, "ssh", "first password"), 0);
    ::sync();
    std::string first_verifier = root.read("state/password.hash");

    settings.ssh_port = 2400;
    ASSERT_EQ(qg::save_settings(settings), 0);
    ASSERT_EQ(qg::set_password(settings, "ssh", "second password"), 0);
    std::string second_verifier = root.read("state/password.hash");
    ASSERT_NE(second_verifier, first_verifier);

    std::string medium = disk->cut();
    ASSERT_FALSE(medium.empty()) << disk->why_not();
    std::string after = medium + root.path().substr(disk->path().size());
    EXPECT_NE(qgtest::read_file(after + "/quillgate.conf").find("\nssh_port=2400\n"), std::string::npos)
        << qgtest::read_file(after + "/quillgate.conf");
    EXPECT_EQ(qgtest::read_file(after + "/state/password.hash"), second_verifier);
    EXPECT_EQ(strays(after, ".quillgate.conf."), std::vector<std::string>{});
    EXPECT_EQ(strays(after + "/state", ".password."), std::vector<std::string>{});
}

// The first run of a new version ended well: the launcher accepts it, and
// after a power cut the next start must not take it for a first run again.
TEST_F(PowerCut, AnAcceptedNewVersionStaysAccepted)
{
    updtest::UpdateRoot root(disk->path());
    root.stage();
    ASSERT_EQ(updtest::tool(root.path(), "update-install").status, 0);
    updtest::make_new_version_runnable(root.path());
    ::sync();

    updtest::Launch launched = updtest::launch(root.path(), {{"new", "0"}});
    EXPECT_EQ(launched.result.status, 0) << launched.result.err;
    EXPECT_EQ(launched.runs, "new\n");

    std::string medium = disk->cut();
    ASSERT_FALSE(medium.empty()) << disk->why_not();
    std::string after = medium + root.path().substr(disk->path().size());
    EXPECT_FALSE(qgtest::exists(after + "/.ota-first-run"));
    EXPECT_EQ(qgtest::read_file(after + "/bin/quillgate.app"), updtest::fake_app("new"));
}

}  // namespace
