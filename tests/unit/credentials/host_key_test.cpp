/*
 * A host key's public part and fingerprint are obtained by running an external key program, here
 * replaced by a test double installed under the expected name in a temporary root. The content of
 * the key file steers the double, so writing "fail" or "flood" selects a failure or a very long
 * output. Three routines are exercised: one passes the output through, one captures it in a
 * buffer, and one picks out the fingerprint for display. The first two report their failures,
 * while the display routine keeps the caller's text when it has no fingerprint to show.
 */
#include "credentials/host_key.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"
#include "support/install_root.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kKeyTool = std::string(QG_TEST_DOUBLE_DIR) + "/keytool-dropbearkey";
// The same text serves whether the program exits with an error or cannot be started at all; the
// detail comes from the child's own standard error.
const std::string kChildFailed = "child command failed; see service log";

class HostKey : public testing::Test {
protected:
    void SetUp() override
    {
        root.install_as(kKeyTool, "dropbearkey");
        std::memset(&settings, 0, sizeof settings);
        std::strcpy(settings.root, root.path().c_str());
        std::strcpy(settings.state_dir, root.path("state").c_str());
        // The state directory is needed before write_key can create a key in it.
        ASSERT_EQ(::mkdir(settings.state_dir, 0700), 0);
    }

    std::string key_path() const { return root.path("state/host_ed25519"); }
    void write_key(const std::string& content) const { qgtest::write_file(key_path(), content); }

    // What the stand-in prints for the current key, run directly.
    std::string expected_output() const
    {
        // Running the double directly yields the expected text without hard-coding it, so the
        // comparisons hold whatever it prints for a given key.
        auto r = qgtest::run({kKeyTool, "-y", "-f", key_path()});
        EXPECT_EQ(r.status, 0);
        return r.out;
    }

    // Takes the text from "SHA256:" up to the line feed, which is excluded; a carriage return
    // before it stays. The key must be one for which the double prints a fingerprint, since substr
    // throws when the search finds nothing.
    std::string fingerprint_line() const
    {
        std::string out = expected_output();
        std::size_t at = out.find("SHA256:");
        return out.substr(at, out.find('\n', at) - at);
    }

    qgtest::InstallRoot root;
    qg::Settings settings;
};

TEST_F(HostKey, PrintPassesTheProgramOutputThrough)
{
    write_key("ed25519 key one\n");
    // The capture works on the descriptors themselves, so it also catches what the child process
    // writes.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = qg::print_fingerprint(settings);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, expected_output());
    EXPECT_NE(out.find("Fingerprint: SHA256:"), std::string::npos);
    EXPECT_EQ(err, "");
}

TEST_F(HostKey, PrintFailsWithoutKeyOrProgram)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::print_fingerprint(settings), -1);
    // The child's own line comes first and the report follows, because the failure is reported
    // after the child has ended.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't read key '" + key_path() + "'\nquillgate: " + kChildFailed + "\n");
    EXPECT_EQ(std::string(qg::last_error), kChildFailed);

    // The key file now exists, so this failure comes from the program's exit status alone and no
    // complaint about reading the key is expected.
    write_key("fail\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::print_fingerprint(settings), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: " + kChildFailed + "\n");
    testing::internal::GetCapturedStdout();

    // With a usable key in place, removing the program isolates the case where it cannot be
    // started. The message then names the program's path.
    write_key("key\n");
    ::unlink(root.path("bin/dropbearkey").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::print_fingerprint(settings), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), root.path("bin/dropbearkey") +
                                                          ": No such file or directory\nquillgate: " + kChildFailed +
                                                          "\n");
}

TEST_F(HostKey, ReadCapturesTheOutput)
{
    write_key("ed25519 key two\n");
    std::string expected = expected_output();
    char buffer[1024];
    testing::internal::CaptureStderr();
    ASSERT_EQ(qg::read_host_public_key(settings, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), expected);

    // Exactly enough room, and one byte less.
    std::string exact(expected.size() + 1, 'x');
    // The size includes the terminator, so expected.size() + 1 bytes hold the whole output. With
    // one byte less the last character is dropped, and the call still succeeds: truncation is not
    // an error.
    ASSERT_EQ(qg::read_host_public_key(settings, exact.data(), exact.size()), 0);
    EXPECT_EQ(std::string(exact.c_str()), expected);
    ASSERT_EQ(qg::read_host_public_key(settings, exact.data(), exact.size() - 1), 0);
    EXPECT_EQ(std::string(exact.c_str()), expected.substr(0, expected.size() - 1));

    // A single byte has room for the terminator alone, and that too is a success.
    char one[1] = {'x'};
    EXPECT_EQ(qg::read_host_public_key(settings, one, 1), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(HostKey, ReadOfZeroBytesFailsSilently)
{
    write_key("key\n");
    // Earlier tests may have left a message here, so it is cleared to show that this failure sets
    // none.
    qg::last_error[0] = '\0';
    // With a size of 0 not even a terminator may be written.
    char untouched = 'x';
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::read_host_public_key(settings, &untouched, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(untouched, 'x');
    EXPECT_STREQ(qg::last_error, "");
}

TEST_F(HostKey, LongOutputIsCutWhileTheProgramRunsToTheEnd)
{
    // 200 KiB is more than a pipe holds: the program only finishes when
    // the reader keeps draining after its buffer is full.
    write_key("flood\n");
    std::string expected = expected_output();
    ASSERT_GT(expected.size(), 200000u);
    char buffer[1024];
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::read_host_public_key(settings, buffer, sizeof buffer), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 1023 characters and the terminator fill the buffer; the rest is read and discarded.
    EXPECT_EQ(std::string(buffer), expected.substr(0, 1023));
}

TEST_F(HostKey, ReadReportsAFailingProgram)
{
    char buffer[256];
    testing::internal::CaptureStderr();
    // No key has been written yet, so the program fails without any standard output and the buffer
    // ends up as an empty string.
    EXPECT_EQ(qg::read_host_public_key(settings, buffer, sizeof buffer), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(qg::last_error), kChildFailed);
    EXPECT_EQ(std::string(buffer), "");  // the program wrote to standard error only
    EXPECT_EQ(err, "Couldn't read key '" + key_path() + "'\nquillgate: " + kChildFailed + "\n");

    write_key("fail\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::read_host_public_key(settings, buffer, sizeof buffer), -1);
    testing::internal::GetCapturedStderr();
    // The buffer may hold plausible text after a failure, so a caller has to look at the result
    // before using it.
    EXPECT_NE(std::string(buffer).find("SHA256:"), std::string::npos) << "output kept although it failed";
}

TEST_F(HostKey, PathsThatDoNotFit)
{
    // The root has 4086 characters and fits its field, but "/bin/dropbearkey" adds 16 and makes
    // 4102, more than a 4096-byte path can hold. state_dir still points at the real directory, so
    // the key's path is unaffected.
    std::string deep = "/" + std::string(4085, 'r');
    std::strcpy(settings.root, deep.c_str());
    char buffer[64];
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::print_fingerprint(settings), -1);
    EXPECT_STREQ(qg::last_error, "path too long");
    EXPECT_EQ(qg::read_host_public_key(settings, buffer, sizeof buffer), -1);
    EXPECT_STREQ(qg::last_error, "path too long");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: path too long\nquillgate: path too long\n");

    // The display routine stays silent: a real key is in place, but the
    // program path does not fit.
    write_key("key\n");
    char text[qg::kFingerprintTextSize] = "Created when SSH starts.";
    testing::internal::CaptureStderr();
    qg::host_key_fingerprint(settings, text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(text, qg::kFingerprintPlaceholder);
}

TEST_F(HostKey, DisplayShowsTheFingerprintOnceAKeyExists)
{
    char text[qg::kFingerprintTextSize];
    // The text is both input and output: the caller fills in what should be shown by default, and
    // the routine replaces it once it has a fingerprint.
    std::strcpy(text, qg::kFingerprintPlaceholder);
    EXPECT_STREQ(text, "Created when SSH starts.");

    testing::internal::CaptureStderr();
    qg::host_key_fingerprint(settings, text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no key: the program is not even run";
    EXPECT_STREQ(text, "Created when SSH starts.");

    write_key("ed25519 key three\n");
    qg::host_key_fingerprint(settings, text);
    EXPECT_EQ(std::string(text), fingerprint_line());
    // Searching backwards from position 0 can match at the very start only, so this checks that no
    // label precedes the fingerprint.
    EXPECT_EQ(std::string(text).rfind("SHA256:", 0), 0u);
}

TEST_F(HostKey, DisplayCases)
{
    write_key("crlf\n");
    std::string crlf = fingerprint_line();
    // Confirms that the double really ends this line with CR LF; otherwise the row would not test
    // that the carriage return is removed.
    ASSERT_EQ(crlf.back(), '\r');
    crlf.pop_back();

    // The 7 characters of the prefix and 120 letters make 127, which leaves one byte of a 128-byte
    // text for the terminator.
    const std::string cut = "SHA256:" + std::string(120, 'L');  // 127 of 200 characters
    const std::pair<const char*, std::string> cases[] = {
        {"crlf\n", crlf},
        {"long\n", cut},
        {"nofp\n", "previous"},
        {"flood\n", "previous"},  // the fingerprint lies past the 1024-byte buffer
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        write_key(key);
        // A fresh marker in each round separates "left alone" from "written", and keeps the result
        // of one row out of the next.
        char text[qg::kFingerprintTextSize] = "previous";
        qg::host_key_fingerprint(settings, text);
        EXPECT_EQ(std::string(text), expected);
    }
}

TEST_F(HostKey, DisplayKeepsItsTextWhenTheProgramFails)
{
    // The double prints a fingerprint before it fails, as the capture test shows, so this proves
    // that output from a failed run is not displayed.
    write_key("fail\n");
    char text[qg::kFingerprintTextSize] = "previous";
    testing::internal::CaptureStderr();
    qg::host_key_fingerprint(settings, text);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(text, "previous");
}

TEST_F(HostKey, DisplayIgnoresAnUnreadableKey)
{
    // Permission bits do not stop the superuser, so the key would be readable and the case could
    // not arise.
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser reads every file";
    write_key("key\n");
    ASSERT_EQ(::chmod(key_path().c_str(), 0), 0);
    char text[qg::kFingerprintTextSize] = "previous";
    testing::internal::CaptureStderr();
    qg::host_key_fingerprint(settings, text);
    // An unreadable key is treated like a missing one: no complaint is printed and the text stays
    // as it was.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(text, "previous");
}

}  // namespace
