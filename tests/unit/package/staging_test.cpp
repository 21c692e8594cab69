/*
 * Runs the tree helpers and the staging calls against real files in a scratch folder, then checks
 * return codes, the text in qg::last_error and what is left on disk. Most staging tests follow one
 * path: Beside makes an installation root, offer() builds a package and parses its channel text,
 * stage_update() turns both into the folder root-ota-new, and request_install() adds .install to
 * it. That order matters, because a request is refused while no complete update is staged. Calls
 * expected to fail are often wrapped in a stderr capture, which keeps their reports out of the
 * test log.
 */
#include "foundation/report.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "update/channel.hpp"
#include "update/layout.hpp"
#include "update/staging.hpp"
#include "update/tree.hpp"
#include "update/update_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qgtest::TempDir;
using qgtest::exists;
using qgtest::mode_of;

namespace {

// A root folder inside a scratch folder, so its update siblings are
// removed with the scratch folder.
struct Beside {
    // Members are initialised in declaration order: root needs dir, and staged needs root, so
    // these three lines must stay in this order.
    TempDir dir;
    std::string root = dir.path("root");
    std::string staged = root + "-ota-new";
    // Only the root is created. The staged folder stays absent until a test or a staging makes it,
    // which the checks for its absence rely on.
    Beside() { fs::create_directories(root); }
};

// The archive and the description parsed from its channel text. They are passed on separately, so
// a test can pair a good package with a wrong description or the reverse.
struct Offer {
    std::string package;
    qg::UpdateInfo info{};
};

// Builds the package files inside dir. When dir is the scratch folder of a Beside they become
// neighbours of the root, so a listing of that folder must expect them. File names carry the
// version, so two offers can share one folder.
Offer offer(const std::string& dir, const std::string& version)
{
    Offer made;
    qgtest::BuiltPackage built = qgtest::build_package(dir, version);
    made.package = built.archive;
    std::string channel = qgtest::read_file(built.channel);
    // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(qg::parse_update_info(channel.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, made.info), 0);
    return made;
}

// The mask can only be read by setting another, so it is zero for a moment and then put back. It
// belongs to the whole process: a file made by another thread in between would get unmasked
// permissions.
mode_t current_umask()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

TEST(Tree, CopiesFilesLinksAndFoldersWithTheirPermissionBits)
{
    TempDir dir;
    std::string from = dir.path("from");
    qgtest::write_file(from + "/bin/tool", "#!/bin/sh\n", 0750);
    // The key file and its folder get private modes, so a copy that falls back to default
    // permissions shows up.
    qgtest::write_file(from + "/state/key", "secret", 0600);
    ::chmod((from + "/state").c_str(), 0700);
    ASSERT_EQ(::symlink("bin/tool", (from + "/link").c_str()), 0);

    ASSERT_EQ(qg::copy_tree(from.c_str(), dir.path("to").c_str()), 0);
    EXPECT_EQ(qgtest::read_file(dir.path("to/bin/tool")), "#!/bin/sh\n");
    // The copy is made under the process umask. With 022 the mode stays 0750, with 077 it becomes
    // 0700, so the expected value is computed instead of fixed.
    EXPECT_EQ(mode_of(dir.path("to/bin/tool")), 0750u & ~current_umask());
    // A usual umask clears only group and other bits, and 0700 has none of them, so no mask is
    // applied here.
    EXPECT_EQ(mode_of(dir.path("to/state")), 0700u);
    // The link text is compared, not its target. Being relative, it leads to the copied tool
    // inside the new tree.
    EXPECT_EQ(fs::read_symlink(dir.path("to/link")), "bin/tool");

    // The destination must not exist; special files are not copied.
    EXPECT_NE(qg::copy_tree(from.c_str(), dir.path("to").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so a copy that did not look at the
    // file type first could hang here instead of failing.
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    EXPECT_NE(qg::copy_tree(dir.path("fifo").c_str(), dir.path("fifo-copy").c_str()), 0);
    EXPECT_NE(qg::copy_tree(dir.path("missing").c_str(), dir.path("missing-copy").c_str()), 0);
}

TEST(Tree, RemovesTreesButNeverFollowsLinks)
{
    TempDir dir;
    qgtest::write_file(dir.path("keep/file"), "kept");
    qgtest::write_file(dir.path("tree/a/b/c"), "x");
    // One link lies inside the tree and the next one is itself the argument of remove_tree(). Both
    // lead to the same folder, whose file must survive both removals.
    ASSERT_EQ(::symlink(dir.path("keep").c_str(), dir.path("tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path("keep").c_str(), dir.path("link").c_str()), 0);

    EXPECT_EQ(qg::remove_tree(dir.path("tree").c_str()), 0);
    EXPECT_FALSE(exists(dir.path("tree")));
    EXPECT_EQ(qg::remove_tree(dir.path("link").c_str()), 0);
    EXPECT_FALSE(exists(dir.path("link")));
    EXPECT_EQ(qgtest::read_file(dir.path("keep/file")), "kept");
    // A path that is already gone counts as removed, so callers need not test for it first.
    EXPECT_EQ(qg::remove_tree(dir.path("missing").c_str()), 0);
}

TEST(Tree, ReadsOnlySmallRegularFilesWithoutZeroBytes)
{
    TempDir dir;
    // Room for seven characters and the terminator: "1234567" just fits, "12345678" does not.
    char buffer[8];
    qgtest::write_file(dir.path("seven"), "1234567");
    EXPECT_EQ(qg::read_small_file(dir.path("seven").c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "1234567");
    qgtest::write_file(dir.path("eight"), "12345678");
    EXPECT_EQ(qg::read_small_file(dir.path("eight").c_str(), buffer, sizeof buffer), -1);
    // The length is given because a string built from the bare literal would end at the zero byte
    // and hold only "ab".
    qgtest::write_file(dir.path("zero"), std::string("ab\0c", 4));
    EXPECT_EQ(qg::read_small_file(dir.path("zero").c_str(), buffer, sizeof buffer), -1);
    ASSERT_EQ(::symlink(dir.path("seven").c_str(), dir.path("link").c_str()), 0);
    // The link leads to a file that was read successfully above, so the refusal is due to the link
    // alone.
    EXPECT_EQ(qg::read_small_file(dir.path("link").c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(qg::read_small_file(dir.path("missing").c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(qg::read_small_file(dir.path().c_str(), buffer, sizeof buffer), -1);
}

TEST(UpdatePath, NamesSiblingsOfARealRootOnly)
{
    Beside beside;
    char out[4096];
    ASSERT_EQ(qg::update_path(beside.root.c_str(), out, "new"), 0);
    EXPECT_EQ(std::string(out), beside.staged);

    // The target is a proper root, yet the link to it is refused.
    ASSERT_EQ(::symlink(beside.root.c_str(), beside.dir.path("link").c_str()), 0);
    qgtest::write_file(beside.dir.path("file"), "");
    testing::internal::CaptureStderr();
    // Appending the suffix to "root/" or "root/." would name something inside the root, not beside
    // it. The other entries are no real directory, or are not absolute.
    for (const std::string& root : {std::string("/"), beside.root + "/", beside.dir.path("link"), beside.root + "/.",
                                    beside.dir.path("file"), beside.dir.path("missing"), std::string("relative")}) {
        EXPECT_EQ(qg::update_path(root.c_str(), out, "new"), -1) << root;
        EXPECT_STREQ(qg::last_error, "Update installation root must be a real directory with no trailing slash.");
    }
    // The root, the five characters of "-ota-" and this suffix add up to 4096, which leaves no
    // room for the terminator. For a root of 20 characters the suffix has 4071.
    EXPECT_EQ(qg::update_path(beside.root.c_str(), out, std::string(4096 - beside.root.size() - 5, 'x').c_str()), -1);
    EXPECT_STREQ(qg::last_error, "Update path is too long.");
    testing::internal::GetCapturedStderr();
}

TEST(Staging, StagesAVerifiedCopyAndTheRequestBesideTheRoot)
{
    Beside beside;
    Offer update = offer(beside.dir.path(), "0.3.2");
    // An older staged update is replaced whole.
    qgtest::write_file(beside.staged + "/.install", "old request");

    ASSERT_EQ(qg::stage_update(beside.root.c_str(), update.package.c_str(), update.info, qgtest::kTestModel,
                               qgtest::kTestFirmware),
              0);
    EXPECT_EQ(qgtest::read_file(beside.staged + "/package.zip"), qgtest::read_file(update.package));
    EXPECT_EQ(mode_of(beside.staged + "/package.zip"), mode_of(update.package));
    EXPECT_EQ(qgtest::read_file(beside.staged + "/.ready"), update.info.text);
    // The old request must not carry over to the new package, as it would if the new files were
    // merged into the old folder.
    EXPECT_FALSE(exists(beside.staged + "/.install"));
    EXPECT_TRUE(exists(update.package));  // the caller deletes the download

    // A fresh object, so the version and checksum compared below come from the staged copy and not
    // from update.info.
    qg::UpdateInfo staged{};
    ASSERT_EQ(qg::staged_update_is_newer(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, staged), 0);
    EXPECT_STREQ(staged.version, "0.3.2");
    EXPECT_STREQ(staged.checksum, update.info.checksum);

    ASSERT_EQ(qg::request_install(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware), 0);
    // Asking twice is allowed, and the check below shows that the second request does not append
    // to the first.
    ASSERT_EQ(qg::request_install(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware), 0);
    EXPECT_EQ(qgtest::read_file(beside.staged + "/.install"),
              std::string(qgtest::kTestModel) + "\n" + qgtest::kTestFirmware + "\n");
    EXPECT_EQ(mode_of(beside.staged + "/.install"), 0600u);

    // Nothing but R-ota-new was left beside the root.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(beside.dir.path()))
        names.insert(entry.path().filename().string());
    // The programs folder and the two quillgate files come from offer(). A temporary folder left
    // by staging would appear as an extra name.
    EXPECT_EQ(names, (std::set<std::string>{"root", "root-ota-new", "programs-0.3.2", "quillgate-0.3.2.zip",
                                            "quillgate-0.3.2.txt"}));
}

// A staging folder that a killed staging left is removed by the next one;
// the download being staged is not.
TEST(Staging, StagingRemovesTheFoldersOfInterruptedStagings)
{
    Beside beside;
    Offer update = offer(beside.dir.path(), "0.3.2");
    std::string left = beside.root + "-ota-download.Ab12Cd";
    qgtest::write_file(left + "/package.zip", std::string(4096, 'x'));
    // Both names begin with "root-ota-download.", so a cleanup that matched this prefix alone
    // would delete the very file being staged.
    std::string download = beside.root + "-ota-download.zip";
    qgtest::write_file(download, qgtest::read_file(update.package));

    ASSERT_EQ(qg::stage_update(beside.root.c_str(), download.c_str(), update.info, qgtest::kTestModel,
                               qgtest::kTestFirmware),
              0);
    EXPECT_FALSE(exists(left));
    EXPECT_EQ(qgtest::read_file(download), qgtest::read_file(update.package));
    EXPECT_EQ(qgtest::read_file(beside.staged + "/package.zip"), qgtest::read_file(update.package));
}

TEST(Staging, RefusesUpdatesThatAreNotNewerOrNoLongerMatchTheirDescription)
{
    Beside beside;
    Offer same = offer(beside.dir.path(), "0.3.1");
    Offer update = offer(beside.dir.path(), "0.3.2");
    qg::UpdateInfo changed = update.info;
    // Swaps the first digit for a different one that is still valid hexadecimal. The text keeps
    // the old checksum, so the description now disagrees with itself.
    changed.checksum[0] = changed.checksum[0] == 'a' ? 'b' : 'a';
    qg::UpdateInfo unparsable = update.info;
    // The opposite case: the parsed fields stay good while the text they came from no longer
    // parses.
    unparsable.text[0] = 'X';

    testing::internal::CaptureStderr();
    // All three descriptions come with the good 0.3.2 package, so only the description can cause
    // the refusal.
    for (const qg::UpdateInfo* info : {&same.info, &changed, &unparsable}) {
        EXPECT_EQ(qg::stage_update(beside.root.c_str(), update.package.c_str(), *info, qgtest::kTestModel,
                                   qgtest::kTestFirmware),
                  -1);
        EXPECT_STREQ(qg::last_error, "Update is not newer than this installation.");
    }
    // A download that does not match its description is not staged.
    std::string corrupt = beside.dir.path("corrupt.zip");
    // One extra byte with an untouched description gets past the version check and fails on the
    // content instead.
    qgtest::write_file(corrupt, qgtest::read_file(update.package) + "x");
    EXPECT_EQ(qg::stage_update(beside.root.c_str(), corrupt.c_str(), update.info, qgtest::kTestModel,
                               qgtest::kTestFirmware),
              -1);
    EXPECT_STREQ(qg::last_error, "Update checksum mismatch. Download again.");
    testing::internal::GetCapturedStderr();
    // Covers all four refusals above: none may leave a staged folder behind.
    EXPECT_FALSE(exists(beside.staged));

    // Without a staged update, or for a reader it was not checked for,
    // nothing is requested.
    qg::UpdateInfo info{};
    EXPECT_EQ(qg::read_staged_update(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::request_install(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(qg::last_error, "No update is staged any more. Check for updates to download it again.");
}

// What an interrupted removal of R-ota-new can leave: the description
// and the request without the package. It is neither offered nor
// requested; the next staging puts a complete update in its place.
TEST(Staging, AHalfRemovedStagedUpdateIsNotOfferedUntilStagingReplacesIt)
{
    Beside beside;
    Offer update = offer(beside.dir.path(), "0.3.2");
    // Stages the same offer on each call, so the second run differs from the first only in what it
    // finds on disk.
    auto stage = [&] {
        return qg::stage_update(beside.root.c_str(), update.package.c_str(), update.info, qgtest::kTestModel,
                                qgtest::kTestFirmware);
    };
    ASSERT_EQ(stage(), 0);
    ASSERT_EQ(qg::request_install(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware), 0);
    // The .ready and .install files stay, so the three calls below must notice the missing package
    // itself.
    ASSERT_EQ(::unlink((beside.staged + "/package.zip").c_str()), 0);

    qg::UpdateInfo info{};
    EXPECT_EQ(qg::read_staged_update(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), -1);
    EXPECT_EQ(qg::staged_update_is_newer(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), -1);
    EXPECT_EQ(qg::request_install(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware), -1);

    ASSERT_EQ(stage(), 0);
    EXPECT_EQ(qg::staged_update_is_newer(beside.root.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), 0);
    EXPECT_TRUE(exists(beside.staged + "/package.zip"));
    // The earlier request went with the old folder, so the replacement has to be requested anew.
    EXPECT_FALSE(exists(beside.staged + "/.install"));
}

TEST(Staging, RequestsNeedASupportedReaderAndSingleLineTexts)
{
    Beside beside;
    Offer update = offer(beside.dir.path(), "0.3.2");
    ASSERT_EQ(qg::stage_update(beside.root.c_str(), update.package.c_str(), update.info, qgtest::kTestModel,
                               qgtest::kTestFirmware),
              0);
    EXPECT_EQ(qg::request_install(beside.root.c_str(), "PocketBook 614", qgtest::kTestFirmware), -1);
    // The request holds the model and the firmware on one line each. A line feed inside the model
    // would push the firmware to a later line.
    EXPECT_EQ(qg::request_install(beside.root.c_str(), "PB743G\n", qgtest::kTestFirmware), -1);
    EXPECT_EQ(qg::request_install(beside.root.c_str(), qgtest::kTestModel, "U743.6.10.1\n"), -1);
    EXPECT_FALSE(exists(beside.staged + "/.install"));
    // This firmware text is well formed, so it is refused for the reader it describes and not for
    // its shape.
    EXPECT_EQ(qg::request_install(beside.root.c_str(), qgtest::kTestModel, "U743.6.8.1"), -1);
    EXPECT_FALSE(exists(beside.staged + "/.install"));
}

// Where modes cannot be changed (FAT storage, here files of another
// account), a program is accepted when it can already be read and run, and
// the storage, not the package, is blamed when it cannot.
TEST(UpdateFile, ProgramsOnStorageWithFixedModesNeedOnlyBeRunnable)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser may change any mode";
    struct Case {
        const char* path;
        int result;
    };
    // An ordinary user can read and run the first file, but can only read the second.
    for (const Case& c : {Case{"/usr/bin/env", 0}, Case{"/etc/passwd", -1}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(qg::make_update_program(c.path), c.result) << c.path;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.result != 0) {
            EXPECT_STREQ(qg::last_error, "This storage cannot hold runnable update programs.");
            // The report on stderr is the text of last_error with the program name in front and a
            // line feed behind.
            EXPECT_EQ(err, "quillgate: This storage cannot hold runnable update programs.\n");
        }
    }
}
