/*
 * Key lines are counted in a file that the tests write into the state directory of a temporary
 * root. The fixture points the settings at that directory, and the tests then vary the content,
 * the size or the kind of file found at the fixed name. The count is the single result, so 0
 * stands for an empty file as well as for one that is missing, too large or not a regular file.
 */
#include "credentials/authorized_keys.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/install_root.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AuthorizedKeys : public testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&settings, 0, sizeof settings);
        std::strcpy(settings.root, dir.path().c_str());
        std::strcpy(settings.state_dir, dir.path("state").c_str());
        // The directory must exist before a test can place a file, link or FIFO in it.
        ASSERT_EQ(::mkdir(settings.state_dir, 0700), 0);
    }

    std::string keys_path() const { return std::string(settings.state_dir) + "/authorized_keys"; }
    // Replaces the file before counting, so the rows of a table do not build on each other.
    unsigned count_of(const std::string& content)
    {
        qgtest::write_file(keys_path(), content);
        return qg::count_authorized_keys(settings);
    }

    qgtest::TempDir dir;
    qg::Settings settings;
};

struct KeysCase {
    const char* name;
    std::string content;
    unsigned count;
};

TEST_F(AuthorizedKeys, CountsKeyLines)
{
    // A line counts when the first character after its spaces and tabs is neither '#' nor a line
    // end. The key itself is not examined, which is why "!" counts too.
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB user@host";
    // The long rows check that a line read in several pieces counts once, and that its start is
    // still judged correctly after 9000 blanks. 8191 characters and a line feed make 8192, a line
    // end right on a boundary. The NUL row passes its length of 5 explicitly, since the string
    // would otherwise end at its first byte.
    const KeysCase cases[] = {
        {"two keys, a comment, an empty and a blank line", key + "\n# old key\n\n    \n" + key + "\n", 2},
        {"indented with spaces and tabs", "  " + key + "\n\t\t" + key + "\n \t " + key + "\n", 3},
        {"indented comment", "   # " + key + "\n\t#x\n", 0},
        {"last line without a line feed", key + "\n" + key, 2},
        {"only a line without a line feed", key, 1},
        {"one line of 20000 characters", std::string(20000, 'k') + "\n", 1},
        {"a long line then a short one", std::string(20000, 'k') + "\n" + key + "\n", 2},
        {"a long line ending exactly at a piece", std::string(8191, 'k') + "\n" + key + "\n", 2},
        {"blanks longer than a piece before a key", std::string(9000, ' ') + key + "\n", 1},
        {"CR LF line ends", key + "\r\n" + key + "\r\n\r\n", 2},
        {"a line starting with CR", "\r" + key + "\n", 0},
        {"a line starting with NUL", std::string("\0key\n", 5), 0},
        {"empty file", "", 0},
        {"line feeds only", "\n\n\n", 0},
        {"anything non-blank counts", "x\n!\n-\n", 3},
    };
    for (const KeysCase& c : cases)
        EXPECT_EQ(count_of(c.content), c.count) << c.name;
}

TEST_F(AuthorizedKeys, SizeLimitIsOneMebibyte)
{
    std::string line = std::string(1023, 'k') + "\n";  // 1 KiB per line
    std::string full;
    for (int i = 0; i < 1024; ++i)
        full += line;
    // 1024 lines of 1024 bytes give exactly 1048576, the largest accepted size. One more byte
    // yields 0 for the whole file, not the count up to the limit.
    ASSERT_EQ(full.size(), 1048576u);
    EXPECT_EQ(count_of(full), 1024u);
    EXPECT_EQ(count_of(full + "k"), 0u);
}

TEST_F(AuthorizedKeys, UnusableFilesCountNothing)
{
    EXPECT_EQ(qg::count_authorized_keys(settings), 0u) << "missing";

    // The link's target holds one countable key, so a result of 0 shows that the link was not
    // followed.
    qgtest::write_file(dir.path("real_keys"), "ssh-ed25519 A\n");
    ASSERT_EQ(::symlink(dir.path("real_keys").c_str(), keys_path().c_str()), 0);
    EXPECT_EQ(qg::count_authorized_keys(settings), 0u) << "symbolic link";
    ::unlink(keys_path().c_str());

    // The FIFO has no writer, so an ordinary blocking open would hang the test here.
    ASSERT_EQ(::mkfifo(keys_path().c_str(), 0600), 0);
    EXPECT_EQ(qg::count_authorized_keys(settings), 0u) << "FIFO, opened without blocking";
    ::unlink(keys_path().c_str());

    ASSERT_EQ(::mkdir(keys_path().c_str(), 0700), 0);
    EXPECT_EQ(qg::count_authorized_keys(settings), 0u) << "directory";
}

TEST_F(AuthorizedKeys, StateDirThatDoesNotFitCountsNothing)
{
    // The slash and 4080 letters make 4081 characters, which the field can hold. Appending
    // "/authorized_keys" adds 16 and brings the path to 4097, too long for 4096 bytes.
    std::string deep(4080, 'd');
    std::strcpy(settings.state_dir, ("/" + deep).c_str());
    EXPECT_EQ(qg::count_authorized_keys(settings), 0u);
}

}  // namespace
