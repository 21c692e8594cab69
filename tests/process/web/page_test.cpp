// The page in a real browser: headless Chromium, driven as the owner would
// use it (tests/support/web_page.py), against a real server.
#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/web_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using qgtest::WebServer;

namespace fs = std::filesystem;

namespace {

const std::string kDriver = std::string(QG_SOURCE_DIR) + "/tests/support/web_page.py";

// getline drops the newline and yields no empty line after a final one: "a\nb\n" gives a and b,
// and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The driver reports what it sees as lines of text. The test compares that transcript and then the
// files on disk, so a page that claims success without storing the bytes does not pass.
TEST(WebPage, LogsInListsUploadsMakesAndDeletes)
{
    WebServer server;
    fs::create_directories(server.root("books"));
    qgtest::write_file(server.root("books/old.txt"), "an old book\n");
    ASSERT_TRUE(server.start()) << server.log();
    qgtest::TempDir scratch;
    ::chmod(scratch.path().c_str(), 0700);
    std::string pin = server.access().pin;
    // Must differ from the real PIN, or the alert for a wrong PIN would not come.
    std::string wrong = pin == "000000" ? "000001" : "000000";

    qgtest::RunResult r = qgtest::run({"/usr/bin/python3", kDriver, server.origin(), pin, wrong, scratch.path()},
                                      {}, std::chrono::seconds(180));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The lines stand in the order of the run. Folders sort before files, which is why shelf comes
    // before old.txt. Two of the sizes follow from the texts checked below: "a small book" with
    // its newline is 13 bytes and "dropped text" is 12.
    const std::vector<std::string> expected = {
        "note: This code has been used or has expired. Scan the code the reader shows now, or type the PIN.",
        "address: " + server.origin() + "/",
        "alert: Wrong PIN. Type the six digits the reader shows on its Browser card.",
        "crumbs: Top",
        "rows: books, system",
        "crumbs: Top / books",
        "rows: old.txt",
        "rows: shelf, old.txt",
        "large: Done · 9.0 MB",
        "small: Done · 13 B",
        "rows: shelf, old.txt, upload-large.bin, upload-small.bin",
        "dropped: Done · 12 B",
        "rows: shelf, dropped.txt, old.txt, upload-large.bin, upload-small.bin",
        "download: /api/file?path=%2Fbooks%2Fupload-small.bin upload-small.bin",
        "confirm: Delete the folder “shelf” from the reader?",
        "rows: dropped.txt, old.txt, upload-large.bin, upload-small.bin",
        "alert: Names may not hold \":\": the reader's storage refuses \" * : < > ? \\ | in names.",
        "crumbs: Top",
        "logged out: False",
    };
    EXPECT_EQ(lines_of(r.out), expected) << r.err;
    // The test writes no such file itself, so the copy in scratch is the driver's. At 9.0 MB it is
    // beyond the 8 MiB a single chunk may hold, so it has to arrive in at least two.
    EXPECT_EQ(qgtest::read_file(server.root("books/upload-large.bin")),
              qgtest::read_file(scratch.path("upload-large.bin")));
    EXPECT_EQ(qgtest::read_file(server.root("books/upload-small.bin")), "a small book\n");
    EXPECT_EQ(qgtest::read_file(server.root("books/dropped.txt")), "dropped text");
}

TEST(WebPage, AnUploadGoesOnAfterTheLinkDrops)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    qgtest::TempDir scratch;
    ::chmod(scratch.path().c_str(), 0700);
    qgtest::RunResult r = qgtest::run(
        {"/usr/bin/python3", kDriver, server.origin(), server.access().pin, "", scratch.path(), "resume"}, {},
        std::chrono::seconds(180));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"dropped: Connection lost; trying again", "resumed: Done · 12 MB"}))
        << r.err;
    // Equal files show that going on after the break neither lost bytes nor wrote some twice.
    EXPECT_EQ(qgtest::read_file(server.root("upload-resumed.bin")), qgtest::read_file(scratch.path("upload-resumed.bin")));
}

}  // namespace
