// Files in and out the ways people copy books: sftp, scp over SFTP, and
// the legacy scp protocol.
#include "ssh_server.hpp"

#include <filesystem>
#include <random>
#include <sys/stat.h>

using sshtest::SshServer;

namespace {

// The same seed gives the same bytes on each run, so a failed transfer can be repeated; each char
// keeps the low eight bits of one draw.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    std::mt19937 random(seed);
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// A batch stops at the first command that fails and sftp then ends with an error, so status 0 also
// vouches for the steps no later check looks at, such as df.
TEST(SshTransfer, SftpBatchPutGetRenameList)
{
    SshServer server;
    qgtest::TempDir local;
    qgtest::TempDir remote;
    // 3145745 bytes: 17 more than three MiB, so the transfer ends in a short piece.
    std::string book = random_bytes(3 * 1024 * 1024 + 17, 1);
    qgtest::write_file(local.path("book.epub"), book);
    // The order matters: get reads the new name and so proves the rename, and ls runs after
    // symlink and chmod but before rm, while the link can still be listed.
    qgtest::write_file(local.path("batch"),
                       "cd " + remote.path() + "\n"
                       "put " + local.path("book.epub") + " upload.epub\n"
                       "rename upload.epub renamed.epub\n"
                       "get renamed.epub " + local.path("back.epub") + "\n"
                       "mkdir shelf\n"
                       "symlink renamed.epub link.epub\n"
                       "chmod 640 renamed.epub\n"
                       "ls -l\n"
                       "rm link.epub\n"
                       "rmdir shelf\n"
                       "df .\n");
    auto r = qgtest::run(server.copier("sftp", {"-b", local.path("batch"), server.user() + "@127.0.0.1"}));
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(qgtest::read_file(remote.path("renamed.epub")) == book);
    EXPECT_TRUE(qgtest::read_file(local.path("back.epub")) == book);
    EXPECT_NE(r.out.find("-rw-r-----"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("renamed.epub"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lrwxrwxrwx"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(remote.path("upload.epub")));
    EXPECT_FALSE(std::filesystem::exists(remote.path("link.epub")));
    EXPECT_FALSE(std::filesystem::exists(remote.path("shelf")));
}

// A leading dash lets the batch go on after a failed command, so the status is 0 although all
// three fail, and the errors have to be found in the text.
TEST(SshTransfer, SftpErrorsAreReported)
{
    SshServer server;
    qgtest::TempDir remote;
    qgtest::write_file(remote.path("batch"),
                       "-get " + remote.path("missing") + " " + remote.path("x") + "\n"
                       "-rename " + remote.path("missing") + " " + remote.path("y") + "\n"
                       "-rmdir " + remote.path("batch") + "\n");
    auto r = qgtest::run(server.copier("sftp", {"-b", remote.path("batch"), server.user() + "@127.0.0.1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

// A FIFO nobody reads would block an open for writing for ever, and with
// it the process that serves the whole connection.
TEST(SshTransfer, SftpRefusesAFifoAndGoesOn)
{
    SshServer server;
    qgtest::TempDir remote;
    ASSERT_EQ(::mkfifo(remote.path("pipe").c_str(), 0600), 0);
    qgtest::write_file(remote.path("book.epub"), "text");
    // Only the put may fail. The get has no dash, so the run succeeds only if the same connection
    // still works after the refusal.
    qgtest::write_file(remote.path("batch"),
                       "-put " + remote.path("book.epub") + " " + remote.path("pipe") + "\n"
                       "get " + remote.path("book.epub") + " " + remote.path("copy.epub") + "\n");
    auto r = qgtest::run(server.copier("sftp", {"-b", remote.path("batch"), server.user() + "@127.0.0.1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Operation unsupported"), std::string::npos) << r.err;
    EXPECT_EQ(qgtest::read_file(remote.path("copy.epub")), "text");
}

TEST(SshTransfer, ScpBothWaysAndRecursive)
{
    SshServer server;
    qgtest::TempDir local;
    qgtest::TempDir remote;
    std::filesystem::create_directories(local.path("shelf/novels"));
    std::string one = random_bytes(700 * 1024, 2);
    // A single byte, the smallest file that is not empty.
    std::string two = random_bytes(1, 3);
    qgtest::write_file(local.path("shelf/novels/one.epub"), one);
    qgtest::write_file(local.path("shelf/two.pdf"), two);

    for (bool legacy : {false, true}) {
        // Each protocol gets a target of its own, so the second pass cannot succeed on files left
        // by the first.
        std::string target = remote.path(legacy ? "legacy" : "sftp");
        std::vector<std::string> mode = legacy ? std::vector<std::string>{"-O"} : std::vector<std::string>{};
        auto up = qgtest::run(server.copier("scp", {"-r", local.path("shelf"), server.remote(target)}, mode));
        EXPECT_EQ(up.status, 0) << up.err;
        // The target does not exist before the copy, so scp -r creates it as the copy of shelf
        // itself: novels lies directly in it, with no shelf folder between.
        EXPECT_TRUE(qgtest::read_file(target + "/novels/one.epub") == one);
        EXPECT_EQ(qgtest::read_file(target + "/two.pdf"), two);

        std::string back = local.path(legacy ? "back-legacy.epub" : "back.epub");
        auto down = qgtest::run(server.copier("scp", {server.remote(target + "/novels/one.epub"), back}, mode));
        EXPECT_EQ(down.status, 0) << down.err;
        EXPECT_TRUE(qgtest::read_file(back) == one);
    }
}

}  // namespace
