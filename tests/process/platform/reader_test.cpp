// The emulated reader: the application's own paths inside a private mount
// namespace, with the caller's user id, and the library scanner stand-in.
#include "support/emulated_reader.hpp"
#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/scripted_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

using qgtest::EmulatedReader;

namespace {

// Runs commands through EmulatedReader, which shows a temporary folder tree at the reader's own
// paths, and looks at the result from inside and outside. The first tests cover the mounts and the
// launcher's error. After that the built application is started once without the reader and once
// in it, driven by a script. The remaining tests run the emulated library scanner, with
// environment variables choosing how it ends.
TEST(EmulatedReader, ShowsItsFoldersAtTheReadersPathsAndKeepsTheRestOfTheMachine)
{
    EmulatedReader reader;
    qgtest::write_file(reader.storage("Books/a.epub"), "book");
    // The process id keeps test programs running at the same time from sharing this file in the
    // machine's /tmp.
    std::string marker = "/tmp/qg-reader-test-" + std::to_string(::getpid());
    qgtest::write_file(marker, "outside");
    // The shell's status is that of its last command, the write to the marker. The earlier steps
    // are therefore checked by their output, where a failed test prints no word. The bare echo
    // commands end the lines of files that have no newline.
    auto result = qgtest::run(reader.command(
        {"/bin/sh", "-c",
         "id -u; cat /mnt/ext1/Books/a.epub; echo; ls /ebrmain/lib; cat " + marker +
             "; echo; echo $LD_LIBRARY_PATH; test -x /mnt/ext1/system/share/quillgate/bin/quillgate && echo installed; "
             "test -s /ebrmain/share/ssl/certs/ca-certificates.crt && echo certificates; echo inside > " + marker}));
    EXPECT_EQ(result.status, 0) << result.err;
    // The first line must be the caller's own user id, so entering the namespace may not change it
    // to root or another user.
    EXPECT_EQ(result.out, std::to_string(::geteuid()) + "\nbook\nlibinkview.so\noutside\n/ebrmain/lib\ninstalled\n"
                                                        "certificates\n");
    // /tmp is the machine's own.
    EXPECT_EQ(qgtest::read_file(marker), "inside\n");
    ::unlink(marker.c_str());
}

TEST(EmulatedReader, ReportsAReaderFolderWithoutItsParts)
{
    qgtest::TempDir dir;
    // The folder exists but has no parts. Status 125 is the launcher's own, since /bin/true would
    // have returned 0.
    auto result = qgtest::run({std::string(QG_READER_DIR) + "/reader-run", dir.path(), "/bin/true"});
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, "reader-run: " + dir.path() + " needs the folders mnt/ext1 and ebrmain: No such file or directory\n");
}

TEST(QuillgateApp, RunsOnlyAgainstTheReadersLibrary)
{
    EmulatedReader reader;
    reader.root().install("quillgate.app");
    // Outside a reader the built program finds no libinkview.so: nothing
    // points it at the build.
    auto outside = qgtest::run({reader.root().path("bin/quillgate.app")});
    // 127 is what the dynamic loader returns when it cannot find a library, so main was never
    // reached.
    EXPECT_EQ(outside.status, 127);
    EXPECT_NE(outside.err.find("libinkview.so"), std::string::npos) << outside.err;

    qgtest::ScriptedRun run;
    std::string shot = run.file("screen.png");
    // The script waits for the title before taking the picture, then sends key 158, on which the
    // application has to leave with status 0.
    auto inside = qgtest::run(reader.command({std::string(qgtest::kReaderInstallRoot) + "/bin/quillgate.app"}),
                              run.options("wait-text 5000 Quillgate\nscreenshot " + shot + "\nkey 158\n"));
    EXPECT_EQ(inside.status, 0) << inside.err;
    auto frame = qgtest::visible_frame(run.display_list());
    ASSERT_GE(frame.size(), 2u);
    EXPECT_EQ(frame[1].kind, "caption");
    EXPECT_EQ(frame[1].fields.back(), "Quillgate");
    EXPECT_EQ(qgtest::read_png(shot).width, 1072);
}

// Status and last line are separate because they can disagree: no-final-line ends with 0 but never
// says it finished.
struct ScanCase {
    std::string knobs;
    int status;
    bool finished;  // wrote "Scan finished"
};

class Scanner : public testing::TestWithParam<ScanCase> {};

TEST_P(Scanner, ListsTheBooksOfTheStorageAndFinishesAsToldTo)
{
    EmulatedReader reader;
    // Two of the five files count as books. The ending is matched whatever its case, while an
    // unknown ending, a hidden folder and the system folder are left out.
    qgtest::write_file(reader.storage("Books/b.EPUB"), "b");
    qgtest::write_file(reader.storage("Books/Series/a.fb2"), "a");
    qgtest::write_file(reader.storage("Books/notes.xyz"), "not a book");
    qgtest::write_file(reader.storage(".hidden/c.pdf"), "hidden");
    qgtest::write_file(reader.storage("system/d.pdf"), "firmware's");
    qgtest::RunOptions options;
    options.env["QG_SCANNER"] = GetParam().knobs;
    // A short step keeps the runs quick, the slow one included.
    options.env["QG_SCANNER_STEP_MS"] = "10";
    auto result = qgtest::run(reader.command({"/ebrmain/bin/scanner.app"}), options);
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    std::string expected = "Scanning /mnt/ext1\nBook 1/2: /mnt/ext1/Books/Series/a.fb2\nBook 2/2: /mnt/ext1/Books/b.EPUB\n"
                           "Found 2 books\n";
    if (GetParam().finished)
        expected += "Scan finished\n";
    EXPECT_EQ(result.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Knobs, Scanner,
                         testing::Values(ScanCase{"", 0, true}, ScanCase{"slow", 0, true}, ScanCase{"fail", 1, false},
                                         ScanCase{"no-final-line", 0, false}));

TEST(Scanner, ThatHangsNeverFinishesAndEndsOnSigterm)
{
    EmulatedReader reader;
    qgtest::RunOptions options;
    options.env["QG_SCANNER"] = "hang";
    qgtest::Child scanner(reader.command({"/ebrmain/bin/scanner.app"}), options);
    // The storage has no books here, hence 0. Waiting for this line makes sure the scanner has got
    // as far as its hang before the signal is sent.
    ASSERT_TRUE(qgtest::eventually([&] { return scanner.out().find("Found 0 books\n") != std::string::npos; }));
    EXPECT_FALSE(scanner.exited());
    scanner.signal(SIGTERM);
    auto result = scanner.wait();
    // A child ended by a signal is reported as 128 plus its number, here 128 + 15 = 143.
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.out.find("Scan finished"), std::string::npos);
}

TEST(Scanner, ThatLingersFinishesAndIgnoresSigterm)
{
    EmulatedReader reader;
    qgtest::RunOptions options;
    options.env["QG_SCANNER"] = "linger";
    qgtest::Child scanner(reader.command({"/ebrmain/bin/scanner.app"}), options);
    ASSERT_TRUE(qgtest::eventually([&] { return scanner.out().find("Scan finished\n") != std::string::npos; }));
    scanner.signal(SIGTERM);
    // The wait is expected to fail: the scanner must still be running 300 ms after SIGTERM.
    // SIGKILL cannot be ignored, so it ends the run with 128 + 9 = 137.
    EXPECT_FALSE(qgtest::eventually([&] { return scanner.exited(); }, std::chrono::milliseconds(300)));
    scanner.signal(SIGKILL);
    EXPECT_EQ(scanner.wait().status, 128 + SIGKILL);
}

}  // namespace
