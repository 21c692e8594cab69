// Settings and passwords edited on the reader: what the keyboards accept
// and what reaches the settings file.
#include "editing.hpp"

#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

using qg::Editor;

// Each row pins one keyboard's title, limit and mode. The password keyboards stop at 1025, one
// more than the 1024 bytes that the next test shows to be the longest password accepted.
TEST(Keyboards, LeaveRoomForTheTerminatorInTheirBuffers)
{
    struct Case {
        Editor editor;
        std::string title;
        int limit;
        int mode;
    };
    const Case cases[] = {
        {Editor::ssh_port, "SSH port", 4095, 4},
        {Editor::ftp_port, "FTP port", 4095, 4},
        {Editor::passive_min, "First passive port", 4095, 4},
        {Editor::passive_max, "Last passive port", 4095, 4},
        {Editor::ftp_root, "FTP starting folder", 4095, 0},
        {Editor::web_port, "Browser port", 4095, 4},
        {Editor::new_password, "New password (12+ characters)", 1025, 256},
        {Editor::confirm_password, "Confirm new password", 1025, 256},
    };
    for (const Case& c : cases) {
        qg::KeyboardSpec spec = qg::keyboard_spec(c.editor);
        EXPECT_EQ(spec.title, c.title);
        EXPECT_EQ(spec.limit, c.limit) << c.title;
        EXPECT_EQ(spec.mode, c.mode) << c.title;
        // Strictly less, because the terminator needs a byte too: 4095 typed bytes and the
        // terminator fill the 4096 bytes of edit_buffer exactly.
        EXPECT_LT(static_cast<std::size_t>(spec.limit), sizeof qg::AppState::edit_buffer);
    }
}

TEST(Passwords, NeedTwelveCharactersAndNoLineBreak)
{
    // One character in two bytes of UTF-8 tells a count of characters from a count of bytes.
    // Eleven of them are 22 bytes and still refused; twelve are 24 bytes and accepted.
    const std::string two_byte = "\xC3\xA9";  // é
    struct Case {
        std::string password;
        bool accepted;
    };
    std::string eleven_wide;
    std::string twelve_wide;
    for (int i = 0; i < 11; ++i)
        eleven_wide += two_byte;
    twelve_wide = eleven_wide + two_byte;
    const Case cases[] = {
        {"", false},
        {"abcdefghijk", false},
        {"abcdefghijkl", true},
        {eleven_wide, false},
        {twelve_wide, true},
        {std::string(1024, 'p'), true},
        {std::string(1025, 'p'), false},
        {"abcdefghijkl\n", false},
        {"abcdef\rghijkl", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qg::acceptable_password(c.password), c.accepted) << c.password.size() << " bytes";
}

class TextEdit : public testing::Test {
protected:
    // Starts each test from settings that are valid and already on disk. Without the save there
    // would be no file for saved_ to hold, and the checks that a refused edit leaves the file
    // alone would compare nothing.
    void SetUp() override
    {
        ASSERT_EQ(qg::load_settings(state_.settings, dir_.path().c_str()), 0);
        // The message goes to the selected card's slot, so card 1 must stay selected for apply()
        // to find it in messages[1].
        state_.card = 1;
        ASSERT_EQ(qg::save_settings(state_.settings), 0);
        saved_ = qgtest::read_file(dir_.path("quillgate.conf"));
    }

    // Applies text and tells the message; the buffer is wiped afterwards.
    std::string apply(Editor editor, const std::string& text)
    {
        // The buffer starts zeroed, so without some text in it the check for the wipe below would
        // pass even if nothing were wiped.
        std::strcpy(state_.edit_buffer, "typed");
        qg::apply_text_edit(state_, editor, text.c_str());
        EXPECT_EQ(state_.edit_buffer[0], '\0');
        return state_.messages[1];
    }
    std::string file() const { return qgtest::read_file(dir_.path("quillgate.conf")); }

    qgtest::TempDir dir_;
    qg::AppState state_{};
    std::string saved_;
};

TEST_F(TextEdit, RefusesPortsOutsideTheUnprivilegedRangeAndKeepsTheFile)
{
    // 1023 and 65536 are the nearest values outside the range. The texts with a letter, a space or
    // a sign must fail as a whole, not be read up to the odd character, and the twenty digits
    // overflow even 64 bits.
    for (const char* text : {"0999", "1023", "65536", "22a", " 2222", "2222 ", "+2222", "", "99999999999999999999"}) {
        EXPECT_EQ(apply(Editor::ssh_port, text), "Port must be a number between 1024 and 65535.") << text;
        EXPECT_EQ(state_.settings.ssh_port, 2222u);
        EXPECT_EQ(file(), saved_);
    }
}

TEST_F(TextEdit, SavesEachPortWithLeadingZerosAllowed)
{
    // The leading zero does not mean octal: 01024 is saved as 1024, not as 532.
    EXPECT_EQ(apply(Editor::ssh_port, "01024"), "Settings saved.");
    EXPECT_EQ(state_.settings.ssh_port, 1024u);
    EXPECT_EQ(apply(Editor::ftp_port, "65535"), "Settings saved.");
    // Each edit is a save of its own, so the settings must pass the whole check after every step,
    // also between the new first port and the new last one.
    EXPECT_EQ(apply(Editor::passive_min, "40000"), "Settings saved.");
    EXPECT_EQ(apply(Editor::passive_max, "40009"), "Settings saved.");
    EXPECT_EQ(apply(Editor::web_port, "08081"), "Settings saved.");
    std::string text = file();
    // The line breaks on both sides make each match a whole line; ssh_port=10240 would not pass
    // for ssh_port=1024.
    for (const char* line : {"\nssh_port=1024\n", "\nftp_port=65535\n", "\npasv_min=40000\n", "\npasv_max=40009\n",
                             "\nweb_port=8081\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // Rules across fields are the settings check's.
    EXPECT_EQ(apply(Editor::passive_min, "1024"), "service and passive ports must not overlap");
    // The refused range, 1024 to 40009, would have taken in the SSH port 1024 and the browser port
    // 8081. The old value must be back in memory as well, or a later save would carry the bad one
    // along.
    EXPECT_EQ(state_.settings.pasv_min, 40000u);
    // 65535 is the FTP port saved above, and 40005 lies inside the passive range 40000 to 40009.
    EXPECT_EQ(apply(Editor::web_port, "65535"), "service and passive ports must not overlap");
    EXPECT_EQ(apply(Editor::web_port, "40005"), "service and passive ports must not overlap");
    EXPECT_EQ(apply(Editor::web_port, "1"), "Port must be a number between 1024 and 65535.");
    EXPECT_EQ(state_.settings.web_port, 8081u);
}

TEST_F(TextEdit, SavesTheFolderAsTheSettingsFileReadsItBack)
{
    const std::string books = dir_.path("Books");
    ASSERT_EQ(::mkdir(books.c_str(), 0700), 0);
    EXPECT_EQ(apply(Editor::ftp_root, " \t" + books + " \t"), "Settings saved.");
    EXPECT_EQ(state_.settings.ftp_root, books);
    // A fresh Settings takes its folder from the file alone, which shows that the surrounding
    // blanks were dropped before the save.
    qg::Settings reread{};
    ASSERT_EQ(qg::load_settings(reread, dir_.path().c_str()), 0);
    EXPECT_EQ(reread.ftp_root, books);

    EXPECT_EQ(apply(Editor::ftp_root, "Books"), "directories must be absolute paths without newlines");
    EXPECT_EQ(state_.settings.ftp_root, books);
    saved_ = file();
    // The slash makes this 4096 bytes, one more than the longest path held. The path of 4095 bytes
    // further down gets past the length check and fails only because no such folder exists.
    EXPECT_EQ(apply(Editor::ftp_root, "/" + std::string(4095, 'b')), "Folder path is too long.");
    EXPECT_EQ(file(), saved_);
    // The longest path the settings hold is looked up like any other.
    EXPECT_EQ(apply(Editor::ftp_root, "/" + std::string(4094, 'b')),
              "No such folder. Check the path, or create the folder first.");
    EXPECT_EQ(file(), saved_);
}

TEST_F(TextEdit, ChoicesSaveAtOnceUnlessTheServiceRuns)
{
    state_.card = 0;
    qg::apply_choice(state_, qg::ControlId::ssh_both);
    EXPECT_STREQ(state_.messages[0], "Settings saved.");
    EXPECT_EQ(state_.settings.auth, qg::SshAuth::both);
    EXPECT_NE(file().find("\nauth=both\n"), std::string::npos);

    // A pid other than zero is what marks the service as running here; no such process has to
    // exist.
    state_.services.ssh_pid = 4242;
    qg::apply_choice(state_, qg::ControlId::ssh_password);
    EXPECT_STREQ(state_.messages[0], "Stop this daemon before changing its settings.");
    EXPECT_EQ(state_.settings.auth, qg::SshAuth::both);
    // Only the selected card's service locks its settings.
    state_.card = 1;
    // ssh_pid is still set, so this save goes through only because the FTP card is the one
    // selected.
    qg::apply_choice(state_, qg::ControlId::ftp_anonymous);
    EXPECT_STREQ(state_.messages[1], "Settings saved.");
    EXPECT_EQ(state_.settings.ftp_auth, qg::FtpAuth::anonymous);
}

}  // namespace
