// The doctor and fingerprint commands of quillgate, and the host key
// fingerprint read through the real dropbearkey.
#include "credentials/host_key.hpp"
#include "settings/settings.hpp"
#include "support/doctor_report.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a temporary install root for each test, runs the doctor and fingerprint commands in it
// and compares what they print with what the library routines give for the same root. load turns a
// root into the settings those routines take, and lines_of cuts output into lines. The RealKeyTool
// tests first ask for a fingerprint while there is no host key, then call make_host_key and ask
// again, so the order of steps inside them matters.
const std::string kChildFailed = "quillgate: child command failed; see service log\n";

qg::Settings load(const qgtest::InstallRoot& root)
{
    qg::Settings settings;
    // Whatever load_settings prints is captured and dropped; the return value of 0 is the whole
    // check. It is an EXPECT because ASSERT cannot be used in a function that returns a value.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::load_settings(settings, root.path().c_str()), 0);
    testing::internal::GetCapturedStderr();
    return settings;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, but an empty line in the middle is kept: "a\n\nb\n"
    // gives "a", "" and "b".
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

TEST(DoctorCommand, PrintsTheReport)
{
    qgtest::InstallRoot root;
    root.install("dropbear");
    root.write("state/authorized_keys", "ssh-ed25519 AAAA one\nssh-ed25519 AAAA two\n");
    auto r = qgtest::quillgate(root, {"doctor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // The same report as the routine gives for these settings; only the
    // free space may move while other programs write.
    std::vector<std::string> printed = lines_of(r.out);
    std::vector<std::string> expected = qgtest::doctor_report(load(root)).lines;
    // The loop indexes both lists with one counter, so a difference in length has to end the test
    // here.
    ASSERT_EQ(printed.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < printed.size(); ++i)
        if (expected[i].rfind("Storage: ", 0) == 0)
            EXPECT_TRUE(std::regex_match(printed[i], std::regex(R"(Storage: \d+ MiB free; flags 0x[0-9a-f]+)")))
                << printed[i];
        else
            EXPECT_EQ(printed[i], expected[i]);
    EXPECT_NE(r.out.find("\nbin/dropbear: available\nbin/dropbearkey: missing\nbin/vsftpd: missing\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\nSSH public keys: 2 entries\n"), std::string::npos);
}

class RealKeyTool : public testing::Test {
protected:
    void SetUp() override
    {
        root.install("dropbearkey");
        // dropbearkey writes the key into state, and installing the tool does not create that
        // folder: mkdir would fail if it did.
        ASSERT_EQ(::mkdir(root.path("state").c_str(), 0700), 0);
    }

    void make_host_key() const
    {
        auto r = qgtest::run({root.path("bin/dropbearkey"), "-t", "ed25519", "-f", root.path("state/host_ed25519")});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    qgtest::InstallRoot root;
};

TEST_F(RealKeyTool, FingerprintCommandBeforeAndAfterTheKeyExists)
{
    auto r = qgtest::quillgate(root, {"fingerprint"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_GE(r.err.size(), kChildFailed.size());
    // Only the end of the error text is compared, so the tool's own message may come before it.
    EXPECT_EQ(r.err.substr(r.err.size() - kChildFailed.size()), kChildFailed);

    make_host_key();
    r = qgtest::quillgate(root, {"fingerprint"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A SHA-256 digest has 32 bytes, which is 43 base64 characters once the padding is left off.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Public key portion is:\nssh-ed25519 [A-Za-z0-9+/=]+\n"
                                                   "Fingerprint: SHA256:[A-Za-z0-9+/]{43}\n")))
        << r.out;
}

TEST_F(RealKeyTool, DisplayTextMatchesWhatOpenSshComputes)
{
    qg::Settings settings = load(root);
    char text[qg::kFingerprintTextSize];
    std::strcpy(text, qg::kFingerprintPlaceholder);
    qg::host_key_fingerprint(settings, text);
    // Without a key the routine leaves the placeholder in the buffer.
    EXPECT_STREQ(text, "Created when SSH starts.");

    make_host_key();
    qg::host_key_fingerprint(settings, text);
    ASSERT_EQ(std::string(text).rfind("SHA256:", 0), 0u) << text;

    // The fingerprint OpenSSH shows a client for the same public key.
    char output[1024];
    ASSERT_EQ(qg::read_host_public_key(settings, output, sizeof output), 0);
    std::vector<std::string> lines = lines_of(output);
    ASSERT_GE(lines.size(), 2u);
    root.write("host.pub", lines[1] + "\n");
    auto r = qgtest::run({"ssh-keygen", "-l", "-E", "sha256", "-f", root.path("host.pub")});
    if (r.status == 127)
        GTEST_SKIP() << "ssh-keygen is not installed";
    ASSERT_EQ(r.status, 0) << r.err;
    // ssh-keygen prints "256 SHA256:... comment". Searching from index 4 skips the space after
    // 256, so the cut falls right after the fingerprint.
    EXPECT_EQ(r.out.substr(0, r.out.find(' ', 4)), "256 " + std::string(text)) << r.out;
}

}  // namespace
