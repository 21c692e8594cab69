/*
 * Exercises the small helpers for error reports, port numbers, descriptors, paths, private
 * folders, small-file copies and file replacement. The helpers that report a failure return -1 and
 * leave their text in qg::last_error, which the tests read right after the call, before another
 * report can overwrite it. Stderr is captured around the calls that report, which keeps the test
 * output quiet and lets some tests compare the printed line. Tests that touch the disk work in a
 * TempDir of their own, whose paths become part of the expected messages.
 */
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/port.hpp"
#include "foundation/process.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using qgtest::TempDir;
using qgtest::exists;
using qgtest::mode_of;

TEST(ReportError, KeepsTheFirst511CharactersAndWritesThemAsOneLine)
{
    // 600 characters are more than the 511 that are kept, so the text has to be cut.
    std::string text(600, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::report_error("%s", text.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(qg::last_error), std::string(511, 'x'));
    // The printed line is cut at the same 511 characters, but the prefix and the newline do not
    // count towards them: 11 + 511 + 1 = 523 bytes.
    EXPECT_EQ(err, "quillgate: " + std::string(511, 'x') + "\n");
}

// One row of the port table. For a refused text, value is the 7 that the output variable started
// with. A null message leaves last_error uncompared, as in the rows that are accepted.
struct PortCase {
    const char* text;
    int result;
    unsigned value;
    const char* message;
};

class ParsePort : public testing::TestWithParam<PortCase> {};

TEST_P(ParsePort, AcceptsOnlyUnprivilegedDecimalPorts)
{
    const PortCase& c = GetParam();
    // 7 is below the accepted range, so finding it afterwards shows that a refused text left the
    // output untouched.
    std::uint32_t port = 7;
    testing::internal::CaptureStderr();
    int result = qg::parse_port(c.text, &port);
    // Ends the capture, as googletest allows only one at a time; the text is dropped because
    // last_error is compared instead.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(port, c.value);
    if (c.message != nullptr) {
        EXPECT_STREQ(qg::last_error, c.message);
    }
}

// The rows sit on both sides of each limit: 1024 and 65535 pass, 1023 and 65536 do not. Digits out
// of range, and also the empty text, get the "unprivileged" message, even at 30 digits, where a
// 32-bit number would overflow. A sign, a space or a letter gets the plain "invalid port" message.
// A leading zero does not mean octal: 01024 is 1024, not 532.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePort,
    testing::Values(PortCase{"2222", 0, 2222, nullptr}, PortCase{"1024", 0, 1024, nullptr},
                    PortCase{"65535", 0, 65535, nullptr}, PortCase{"01024", 0, 1024, nullptr},
                    PortCase{"1023", -1, 7, "invalid unprivileged port: 1023"},
                    PortCase{"65536", -1, 7, "invalid unprivileged port: 65536"},
                    PortCase{"0", -1, 7, "invalid unprivileged port: 0"},
                    PortCase{"", -1, 7, "invalid unprivileged port: "},
                    PortCase{"123456789012345678901234567890", -1, 7,
                             "invalid unprivileged port: 123456789012345678901234567890"},
                    PortCase{"+2222", -1, 7, "invalid port: +2222"},
                    PortCase{" 2222", -1, 7, "invalid port:  2222"},
                    PortCase{"2222 ", -1, 7, "invalid port: 2222 "},
                    PortCase{"22a2", -1, 7, "invalid port: 22a2"},
                    PortCase{"-2222", -1, 7, "invalid port: -2222"}));

TEST(AboveStandardStreams, MovesOnlyADescriptorOnZeroOneOrTwo)
{
    // The result must be a new descriptor above 2, while standard input itself stays open, as the
    // F_GETFD call on it shows.
    int moved = qg::above_standard_streams(STDIN_FILENO);
    ASSERT_GT(moved, STDERR_FILENO);
    // The copy must have close-on-exec set, or a program started later would inherit it.
    EXPECT_EQ(::fcntl(moved, F_GETFD), FD_CLOEXEC);
    EXPECT_GE(::fcntl(STDIN_FILENO, F_GETFD), 0);
    ::close(moved);
    int high = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(high, STDERR_FILENO);
    // A descriptor already above 2 comes back unchanged, so there is only one to close.
    EXPECT_EQ(qg::above_standard_streams(high), high);
    ::close(high);
}

TEST(JoinPath, FitsExactlySizeMinusOneCharacters)
{
    // Eight bytes hold seven characters and the final zero: "abc/def" just fits, while "abc/defg"
    // would need nine.
    char buffer[8];
    EXPECT_EQ(qg::join_path(buffer, sizeof buffer, "abc", "def"), 0);  // 7 characters
    EXPECT_STREQ(buffer, "abc/def");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::join_path(buffer, sizeof buffer, "abc", "defg"), -1);  // 8 characters
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: path too long\n");
    EXPECT_STREQ(qg::last_error, "path too long");
}

TEST(EnsurePrivateDir, CreatesAMissingDirectoryWithMode0700)
{
    TempDir dir;
    std::string path = dir.path("new");
    EXPECT_EQ(qg::ensure_private_dir(path.c_str()), 0);
    EXPECT_EQ(mode_of(path), 0700u);
    // The second call meets the directory made by the first and accepts it, so the call can be
    // repeated.
    EXPECT_EQ(qg::ensure_private_dir(path.c_str()), 0);
}

TEST(EnsurePrivateDir, RefusesAnOpenDirectoryAndLeavesItsMode)
{
    TempDir dir;
    std::string path = dir.path("open");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // chmod sets the mode whatever the umask is. Access for the group alone is enough to be
    // refused.
    ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::ensure_private_dir(path.c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(qg::last_error), path + " must be an owned, private directory");
    // Still 0750: the directory is refused, not quietly tightened.
    EXPECT_EQ(mode_of(path), 0750u);
}

TEST(EnsurePrivateDir, RefusesASymbolicLinkToAPrivateDirectory)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.path("real").c_str(), 0700), 0);
    // The folder behind the link would pass by itself, so the link is the only reason to refuse.
    ASSERT_EQ(::symlink("real", dir.path("link").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::ensure_private_dir(dir.path("link").c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(qg::last_error), dir.path("link") + " must be an owned, private directory");
}

TEST(EnsurePrivateDir, ReportsAFailedCreation)
{
    TempDir dir;
    // Only the last part of a path is created, so the absent parent makes mkdir fail with ENOENT.
    std::string path = dir.path("missing/child");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::ensure_private_dir(path.c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(qg::last_error), "mkdir " + path + ": No such file or directory");
}

// Gives each test a fresh folder and two paths in it; neither file exists until the test writes
// it.
class CopySmallFile : public testing::Test {
protected:
    int copy(bool require_data = true)
    {
        testing::internal::CaptureStderr();
        int result = qg::copy_small_file(source.c_str(), destination.c_str(), require_data);
        stderr_text = testing::internal::GetCapturedStderr();
        return result;
    }

    // Must stay ahead of the two paths: members are initialised in the order of declaration, and
    // both are built from dir.
    TempDir dir;
    std::string source = dir.path("source");
    std::string destination = dir.path("destination");
    std::string stderr_text;
};

TEST_F(CopySmallFile, CopiesOneMebibyteIntoAPrivateFile)
{
    // Exactly 1 MiB, the largest size accepted. The different first byte makes a lost or shifted
    // start show up.
    std::string content(1048576, 'k');
    content[0] = 'A';
    qgtest::write_file(source, content, 0644);
    EXPECT_EQ(copy(), 0);
    EXPECT_EQ(qgtest::read_file(destination), content);
    // The source has mode 0644, so this shows that its mode is not carried over.
    EXPECT_EQ(mode_of(destination), 0600u);
}

TEST_F(CopySmallFile, RefusesOneByteMoreBeforeOpeningTheDestination)
{
    qgtest::write_file(source, std::string(1048577, 'k'));
    EXPECT_EQ(copy(), -1);
    EXPECT_EQ(std::string(qg::last_error), source + " must be a regular file of at most 1 MiB");
    EXPECT_FALSE(exists(destination));
}

TEST_F(CopySmallFile, RefusesAnEmptySourceAndRemovesTheDestination)
{
    qgtest::write_file(source, "");
    qgtest::write_file(destination, "old");
    EXPECT_EQ(copy(), -1);
    EXPECT_EQ(std::string(qg::last_error), "copy failed: " + source);
    EXPECT_EQ(stderr_text, "quillgate: copy failed: " + source + "\n");
    // This refusal costs the old destination: it is removed, not left behind empty.
    EXPECT_FALSE(exists(destination));
}

TEST_F(CopySmallFile, AcceptsAnEmptySourceWhenDataIsNotRequired)
{
    qgtest::write_file(source, "");
    EXPECT_EQ(copy(false), 0);
    EXPECT_EQ(qgtest::read_file(destination), "");
}

TEST_F(CopySmallFile, RefusesASymbolicLinkSourceAndKeepsTheDestination)
{
    qgtest::write_file(dir.path("real"), "key");
    ASSERT_EQ(::symlink("real", source.c_str()), 0);
    qgtest::write_file(destination, "old");
    EXPECT_EQ(copy(), -1);
    // This is the text of ELOOP, which open gives for a link when told not to follow it. The
    // source fails first, so the old destination survives.
    EXPECT_EQ(std::string(qg::last_error), "open " + source + ": Too many levels of symbolic links");
    EXPECT_EQ(qgtest::read_file(destination), "old");
}

TEST_F(CopySmallFile, RefusesADirectorySource)
{
    ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
    EXPECT_EQ(copy(), -1);
    // A directory can be opened for reading, so it takes a check of the file type to refuse it.
    EXPECT_EQ(std::string(qg::last_error), source + " must be a regular file of at most 1 MiB");
}

TEST_F(CopySmallFile, DoesNotWriteThroughASymbolicLinkDestination)
{
    qgtest::write_file(source, "key");
    qgtest::write_file(dir.path("target"), "untouched");
    ASSERT_EQ(::symlink("target", destination.c_str()), 0);
    EXPECT_EQ(copy(), -1);
    EXPECT_EQ(std::string(qg::last_error), "open " + destination + ": Too many levels of symbolic links");
    EXPECT_EQ(qgtest::read_file(dir.path("target")), "untouched");
}

// A save cut short leaves its temporary file; the next save of that kind
// removes it, and only it: not a link of that name (nor what it points
// to), not a folder, not another kind's temporary file.
TEST(ReplaceFile, RemovesTheTemporaryFilesOfEarlierSavesOnly)
{
    TempDir dir;
    // Six characters follow the prefix, as mkstemp puts them in place of XXXXXX. "toolong7" has
    // eight, so that file must stay.
    qgtest::write_file(dir.path(".password.a1B2c3"), "left by a cut save");
    qgtest::write_file(dir.path(".password.toolong7"), "not of the pattern");
    qgtest::write_file(dir.path(".quillgate.conf.Q1w2E3"), "another kind");
    qgtest::write_file(dir.path("target"), "kept");
    // L1nk00 and F0lder also have six characters, so only their file type can save the link and
    // the folder.
    ASSERT_EQ(::symlink(dir.path("target").c_str(), dir.path(".password.L1nk00").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.path(".password.F0lder").c_str(), 0700), 0);

    // A writable string, since the template is passed as a non-const pointer.
    std::string temporary = dir.path(".password.XXXXXX");
    ASSERT_EQ(qg::replace_file(temporary.data(), dir.path("password.hash").c_str(), "new\n"), qg::ReplaceResult::ok);

    EXPECT_EQ(qgtest::read_file(dir.path("password.hash")), "new\n");
    EXPECT_FALSE(exists(dir.path(".password.a1B2c3")));
    for (const char* kept : {".password.toolong7", ".quillgate.conf.Q1w2E3", "target", ".password.F0lder"})
        EXPECT_TRUE(exists(dir.path(kept))) << kept;
    struct stat st;
    // lstat looks at the link itself, so the check does not depend on what it points to.
    EXPECT_EQ(::lstat(dir.path(".password.L1nk00").c_str(), &st), 0);
    EXPECT_EQ(qgtest::read_file(dir.path("target")), "kept");
    EXPECT_EQ(mode_of(dir.path("password.hash")), 0600u);
}
