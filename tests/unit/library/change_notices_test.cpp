// Which changes of the servers may show in the firmware's library: below
// the reader's storage, never the installation, its siblings, the state
// folder or a dot name, however a client spelled the path on FAT.
#include "library/change_notices.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct PathCase {
    const char* path;
    bool counts;
};

qg::Settings reader_settings(const char* state_dir)
{
    qg::Settings settings{};
    std::strcpy(settings.root, "/mnt/ext1/system/share/quillgate");
    std::strcpy(settings.state_dir, state_dir);
    return settings;
}

TEST(ChangeNotices, CountOnlyWhatTheLibraryMayShow)
{
    qg::Settings settings = reader_settings("/mnt/ext1/system/share/quillgate/state");
    const PathCase cases[] = {
        {"/mnt/ext1/Books/a.epub", true},
        {"/mnt/ext1/a.epub", true},
        {"/mnt/ext1/Books", true},
        {"/mnt/ext1/system/share/other.epub", true},
        {"/mnt/ext1/system/share/quillgate2/a.epub", true},
        {"/mnt/ext1//Books/./a.epub", true},
        // Partial uploads.
        {"/mnt/ext1/.a.epub.part", false},
        {"/mnt/ext1/Books/.upload", false},
        // The installation however it is spelled, and its siblings.
        {"/mnt/ext1/system/share/quillgate", false},
        {"/mnt/ext1/system/share/quillgate/bin/quillgate", false},
        {"/mnt/ext1/SYSTEM/Share/QuillGate/notes.txt", false},
        {"/mnt/ext1/SYSTEM/SHARE/QUILLG~1/notes.txt", false},
        {"/mnt/ext1/system/share/quillgate-ota-new/bin/quillgate", false},
        {"/mnt/ext1/system/share/QUILLGATE-OTA-OLD", false},
        {"/mnt/ext1/system/share/quillgate/state/authorized_keys", false},
        // Not the reader's storage.
        {"/mnt/ext1", false},
        {"/mnt/ext10/a.epub", false},
        {"/MNT/ext1/a.epub", false},
        {"/tmp/a.epub", false},
        {"mnt/ext1/a.epub", false},
        {"", false},
    };
    for (const PathCase& c : cases)
        EXPECT_EQ(qg::changes_library(settings, c.path), c.counts) << c.path;
}

TEST(ChangeNotices, AStateFolderOutsideTheInstallationIsLeftOutToo)
{
    qg::Settings settings = reader_settings("/mnt/ext1/Quillgate-state");
    EXPECT_FALSE(qg::changes_library(settings, "/mnt/ext1/QUILLGATE-STATE/authorized_keys"));
    EXPECT_TRUE(qg::changes_library(settings, "/mnt/ext1/Quillgate-states/a.epub"));
}

}  // namespace
