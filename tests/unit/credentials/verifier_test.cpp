/*
 * Checks that a password is turned into one text line of scheme, iteration count, salt and derived
 * key, that saving puts it in the state folder, and that matching accepts only a well-formed line
 * in a file that is not a symlink. The fixture points zeroed settings at a folder that does not
 * exist yet, and set() runs the save while keeping its stderr text for comparison. Known lines at
 * 210000 and 1000 iterations tie the format to fixed results, and the tables vary password length
 * and file contents.
 */
#include "credentials/verifier.hpp"
#include "foundation/report.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using qgtest::TempDir;

namespace {

const unsigned char kSalt[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// PBKDF2-HMAC-SHA256("correct horse battery", 00..0f, 210000), from Python's hashlib.
const std::string kKnownLine = "qg1$210000$000102030405060708090a0b0c0d0e0f$"
                               "770db2b558e8154abb8b8acab2fcd51a5957e86d5a125661ff8baeb5ece8c1eb\n";

TEST(Verifier, KnownAnswer)
{
    char line[qg::kVerifierLineSize + 1];
    ASSERT_EQ(qg::format_verifier("correct horse battery", kSalt, line), 0);
    EXPECT_EQ(std::string(line), kKnownLine);
    EXPECT_EQ(kKnownLine.size(), qg::kVerifierLineSize);
}

class SetPassword : public testing::Test {
protected:
    // The state folder is named but not created, so the first save has to make it, and a test that
    // needs it earlier calls mkdir itself.
    SetPassword()
    {
        std::memset(&settings, 0, sizeof settings);
        std::snprintf(settings.state_dir, sizeof settings.state_dir, "%s", dir.path("state").c_str());
    }

    int set(const char* service, const std::string& password)
    {
        testing::internal::CaptureStderr();
        int result = qg::set_password(settings, service, password.c_str());
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    // Returns an empty list when the folder cannot be opened, so it also serves where no save took
    // place. Except for "." and "..", names with a leading dot are listed, so a hidden temporary
    // file would show up.
    std::vector<std::string> state_entries() const
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(settings.state_dir)) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.' || (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0))
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    qg::Settings settings;
    std::string err;
};

TEST_F(SetPassword, WritesOneVerifierLineThatMatchesOnlyItsPassword)
{
    ASSERT_EQ(set("ssh", "twelve bytes"), 0) << err;
    std::string path = dir.path("state/password.hash");
    std::string line = qgtest::read_file(path);
    // 109 is 4 for "qg1$", 7 for "210000$", 32 hex digits of salt, 1 for "$", 64 hex digits of key
    // and 1 for the line feed.
    EXPECT_EQ(line.size(), 109u);
    EXPECT_EQ(line.substr(0, 11), "qg1$210000$");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(settings.state_dir, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(qg::password_matches(path.c_str(), "twelve bytes"));
    // One changed letter case and one added space must fail, so nothing may be folded or trimmed
    // before hashing.
    EXPECT_FALSE(qg::password_matches(path.c_str(), "twelve byteS"));
    EXPECT_FALSE(qg::password_matches(path.c_str(), "twelve bytes "));
}

TEST_F(SetPassword, SecondSaveReplacesTheFileWithANewSalt)
{
    ASSERT_EQ(set("ftp", "first password"), 0);
    std::string first = qgtest::read_file(dir.path("state/ftp-password.hash"));
    ASSERT_EQ(set("ftp", "first password"), 0);
    std::string second = qgtest::read_file(dir.path("state/ftp-password.hash"));
    // The salt starts after the 11 characters of "qg1$210000$" and takes 32 hex digits; with the
    // same password both times, a difference here comes from a fresh salt.
    EXPECT_NE(first.substr(11, 32), second.substr(11, 32));
    EXPECT_EQ(state_entries(), std::vector<std::string>{"ftp-password.hash"});
}

struct PasswordCase {
    const char* name;
    std::string password;
    bool accepted;
};

class PasswordLength : public SetPassword, public testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordLength, AcceptsTwelveToOneThousandTwentyFourBytesWithoutNewlines)
{
    int result = set("ssh", GetParam().password);
    if (GetParam().accepted) {
        EXPECT_EQ(result, 0) << err;
        EXPECT_TRUE(qg::password_matches(dir.path("state/password.hash").c_str(), GetParam().password));
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, "quillgate: password must contain 12-1024 bytes without newlines\n");
        EXPECT_EQ(state_entries(), std::vector<std::string>{});
    }
}

// Length counts bytes, not characters: Utf8 is six two-byte letters, which makes exactly 12.
// LineFeed has 21 bytes and TrailingReturn 14, both within the limits, so their line ends alone
// cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordLength,
    testing::Values(PasswordCase{"Twelve", std::string(12, 'p'), true},
                    PasswordCase{"Max", std::string(1024, 'p'), true},
                    PasswordCase{"Utf8", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
                    PasswordCase{"Eleven", std::string(11, 'p'), false},
                    PasswordCase{"TooLong", std::string(1025, 'p'), false},
                    PasswordCase{"LineFeed", "password\nwith newline", false},
                    PasswordCase{"TrailingReturn", "password ends\r", false}),
    [](const testing::TestParamInfo<PasswordCase>& info) { return info.param.name; });

TEST_F(SetPassword, UnknownServiceIsRefusedFirst)
{
    // With 5 bytes "short" would fail the length rule too, so the message shows that the service
    // name is checked before the password.
    EXPECT_EQ(set("sftp", "short"), -1);
    EXPECT_EQ(err, "quillgate: unknown password service\n");
}

TEST_F(SetPassword, MissingParentOfStateDir)
{
    std::snprintf(settings.state_dir, sizeof settings.state_dir, "%s", dir.path("missing/state").c_str());
    EXPECT_EQ(set("ssh", "long enough password"), -1);
    EXPECT_EQ(err, "quillgate: cannot create credential directory\n");
}

TEST_F(SetPassword, StateDirThatIsALinkIsRefusedHoweverItIsWritten)
{
    ASSERT_EQ(::mkdir(dir.path("real").c_str(), 0700), 0);
    std::string link = settings.state_dir;
    ASSERT_EQ(::symlink("real", link.c_str()), 0);
    // A slash or "/." after a link's name makes the system follow it, so a check on the path as
    // written would see the real folder; each spelling must still be refused.
    for (const char* ending : {"", "/", "//", "/.", "/./"}) {
        std::snprintf(settings.state_dir, sizeof settings.state_dir, "%s%s", link.c_str(), ending);
        EXPECT_EQ(set("ssh", "long enough password"), -1) << ending;
        EXPECT_EQ(err, "quillgate: credential directory must not be a symlink\n") << ending;
    }
    EXPECT_FALSE(qgtest::exists(dir.path("real/password.hash")));
}

TEST_F(SetPassword, FailedRenameKeepsTheOldVerifierAndLeavesNoTemporary)
{
    ASSERT_EQ(::mkdir(settings.state_dir, 0700), 0);
    // A regular file cannot be renamed over a folder. Unlike missing write permission, this also
    // stops a test run as root.
    ASSERT_EQ(::mkdir(dir.path("state/password.hash").c_str(), 0700), 0);
    qgtest::write_file(dir.path("state/password.hash/keep"), "x");
    EXPECT_EQ(set("ssh", "long enough password"), -1);
    EXPECT_EQ(err, "quillgate: could not save password; previous password retained\n");
    EXPECT_EQ(state_entries(), std::vector<std::string>{"password.hash"});
}

TEST_F(SetPassword, ConfiguredMeansANonEmptyRegularFile)
{
    EXPECT_FALSE(qg::password_configured(settings, "ssh"));
    ASSERT_EQ(::mkdir(settings.state_dir, 0700), 0);
    qgtest::write_file(dir.path("state/password.hash"), "");
    EXPECT_FALSE(qg::password_configured(settings, "ssh"));
    // The content is not parsed here: eight bytes that are no verifier still count as configured.
    qgtest::write_file(dir.path("state/password.hash"), "anything");
    EXPECT_TRUE(qg::password_configured(settings, "ssh"));
    EXPECT_FALSE(qg::password_configured(settings, "sftp"));
    ASSERT_EQ(set("ftp", "long enough password"), 0);
    // The ftp verifier just saved is moved out and linked back, so the target is non-empty and
    // regular and only the link can explain the false.
    ASSERT_EQ(::rename(dir.path("state/ftp-password.hash").c_str(), dir.path("real.hash").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path("real.hash").c_str(), dir.path("state/ftp-password.hash").c_str()), 0);
    EXPECT_FALSE(qg::password_configured(settings, "ftp"));
}

// The server side never accepts a password through a file it cannot trust.
struct FileCase {
    const char* name;
    std::string content;
};

class UntrustedVerifier : public testing::TestWithParam<FileCase> {};

TEST_P(UntrustedVerifier, MatchesNothing)
{
    TempDir dir;
    std::string path = dir.path("verifier");
    qgtest::write_file(path, GetParam().content);
    EXPECT_FALSE(qg::password_matches(path.c_str(), "correct horse battery"));
}

const std::string kHexSalt = "000102030405060708090a0b0c0d0e0f";
// Derived from "correct horse battery" and kHexSalt with 1000 iterations, as
// TakesTheIterationCountFromTheFile confirms. LeadingZeroCount, UpperCaseHex and ExtraField
// therefore carry the right salt, count and key and must fail on their form alone.
const std::string kKey1000 = "02169e674d80c0fc7292e8610c8f17be140df062af9aa33ea85eaabecffdf08d";

INSTANTIATE_TEST_SUITE_P(
    Table, UntrustedVerifier,
    testing::Values(FileCase{"Empty", ""}, FileCase{"NoNewline", kKnownLine.substr(0, 108)},
                    FileCase{"OtherScheme", "qg2" + kKnownLine.substr(3)},
                    FileCase{"UpperCaseHex", "qg1$1000$" + kHexSalt + "$" + "02169E674D80C0FC7292E8610C8F17BE140DF062AF9AA33EA85EAABECFFDF08D\n"},
                    FileCase{"LeadingZeroCount", "qg1$01000$" + kHexSalt + "$" + kKey1000 + "\n"},
                    FileCase{"ZeroCount", "qg1$0$" + kHexSalt + "$" + kKey1000 + "\n"},
                    FileCase{"HugeCount", "qg1$2000000000$" + kHexSalt + "$" + kKey1000 + "\n"},
                    FileCase{"ShortSalt", "qg1$1000$0001$" + kKey1000 + "\n"},
                    FileCase{"ExtraField", "qg1$1000$" + kHexSalt + "$" + kKey1000 + "$x\n"},
                    FileCase{"TwoLines", kKnownLine + kKnownLine}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(PasswordMatches, TakesTheIterationCountFromTheFile)
{
    TempDir dir;
    std::string path = dir.path("verifier");
    // 1000 differs from the 210000 that a save writes, so a match requires the count in the line
    // to be used.
    qgtest::write_file(path, "qg1$1000$" + kHexSalt + "$" + kKey1000 + "\n");
    EXPECT_TRUE(qg::password_matches(path.c_str(), "correct horse battery"));
    EXPECT_FALSE(qg::password_matches(dir.path("missing").c_str(), "correct horse battery"));
    ASSERT_EQ(::symlink(path.c_str(), dir.path("link").c_str()), 0);
    EXPECT_FALSE(qg::password_matches(dir.path("link").c_str(), "correct horse battery"));
}

}  // namespace
