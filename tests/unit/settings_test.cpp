/*
 * Exercises loading, checking and saving the settings record against a real temporary directory.
 * Loading takes the saved file if there is one, else the default file, else the built-in values,
 * and then checks the record as a whole; saving runs that check before it touches the old file.
 * The fixtures build on one another: the base writes and loads the file, a derived one lists the
 * directory after a save, and parameterised ones run tables of refused lines, broken rules and
 * optional keys. Most failures are checked by their exact text, on standard error or in
 * last_error.
 */
#include "foundation/report.hpp"
#include "settings/settings.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

using qgtest::TempDir;

namespace {

// GoogleTest makes a new object of this for each test, so every test begins with its own directory
// and no settings file in it.
class SettingsFile : public testing::Test {
protected:
    // Writes the saved settings, the file that wins over quillgate.conf.default.
    void write_conf(const std::string& text) { qgtest::write_file(dir.path("quillgate.conf"), text); }

    // Loads from the temporary directory and keeps what was printed in err. GoogleTest allows one
    // capture of standard error at a time, so a test must not call this while its own capture is
    // running.
    int load()
    {
        testing::internal::CaptureStderr();
        int result = qg::load_settings(settings, dir.path().c_str());
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    // The temporary directory may itself lie behind a symbolic link, and the loader stores the
    // resolved path, so expected paths have to be resolved the same way.
    std::string canonical_root() const
    {
        char resolved[PATH_MAX];
        return ::realpath(dir.path().c_str(), resolved);
    }

    TempDir dir;
    qg::Settings settings;
    // What the latest load() printed; tests that call load_settings directly leave it alone.
    std::string err;
};

TEST_F(SettingsFile, DefaultsWithoutAnyFile)
{
    // With neither file present the load still succeeds and prints nothing. The state folder is
    // derived from the resolved root, not from the path as passed.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(std::string(settings.root), canonical_root());
    EXPECT_EQ(std::string(settings.state_dir), canonical_root() + "/state");
    EXPECT_STREQ(settings.runtime_dir, "");
    EXPECT_STREQ(settings.bind_address, "0.0.0.0");
    EXPECT_STREQ(settings.ftp_root, "/mnt/ext1");
    EXPECT_EQ(std::string(settings.ftp_user), qgtest::current_account());
    EXPECT_EQ(settings.ssh_port, 2222u);
    EXPECT_EQ(settings.ftp_port, 2121u);
    EXPECT_EQ(settings.pasv_min, 50000u);
    EXPECT_EQ(settings.pasv_max, 50009u);
    EXPECT_EQ(settings.auth, qg::SshAuth::key);
    EXPECT_EQ(settings.ftp_auth, qg::FtpAuth::password);
    EXPECT_EQ(err, "");
}

TEST_F(SettingsFile, ResolvesTheRootThroughLinksAndDots)
{
    ASSERT_EQ(::mkdir(dir.path("real").c_str(), 0700), 0);
    // The target is relative, so it is looked up from the directory the link lies in.
    ASSERT_EQ(::symlink("real", dir.path("link").c_str()), 0);
    testing::internal::CaptureStderr();
    // The path ends in link/. and has to come out as real, with both the link and the dot gone.
    ASSERT_EQ(qg::load_settings(settings, (dir.path("link") + "/.").c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(settings.root), canonical_root() + "/real");
}

TEST_F(SettingsFile, MissingRootIsReported)
{
    std::string missing = dir.path("missing");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::load_settings(settings, missing.c_str()), -1);
    testing::internal::GetCapturedStderr();
    // last_error holds the bare message; the quillgate: prefix appears only in what is printed.
    EXPECT_EQ(std::string(qg::last_error), "root " + missing + ": No such file or directory");
}

TEST_F(SettingsFile, DefaultFileIsReadWhenNoSavedSettingsExist)
{
    qgtest::write_file(dir.path("quillgate.conf.default"), "ssh_port=2022\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(settings.ssh_port, 2022u);
    EXPECT_EQ(settings.ftp_port, 2121u);
}

TEST_F(SettingsFile, SavedSettingsWinOverTheDefaultFile)
{
    qgtest::write_file(dir.path("quillgate.conf.default"), "ssh_port=2022\n");
    write_conf("ftp_port=2100\n");
    ASSERT_EQ(load(), 0);
    // The two files are not merged: ssh_port is the built-in 2222, not the 2022 of the default
    // file, which is not consulted once saved settings exist.
    EXPECT_EQ(settings.ssh_port, 2222u);
    EXPECT_EQ(settings.ftp_port, 2100u);
}

TEST_F(SettingsFile, UnreadableFileIsReported)
{
    // A directory in the file's place makes reading fail even for the superuser, whom a file mode
    // would not stop.
    ASSERT_EQ(::mkdir(dir.path("quillgate.conf").c_str(), 0700), 0);
    EXPECT_EQ(load(), -1);
    // Reading a directory fails before the first line is complete.
    EXPECT_STREQ(qg::last_error, "invalid or duplicate config setting on line 0");
}

TEST_F(SettingsFile, EveryKeyIsRead)
{
    // The text also covers the loose spellings the reader accepts: blank and indented comment
    // lines, spaces and tabs around the equals sign, a carriage return before the newline, and a
    // last line without a newline. Only the first equals sign splits, so /var/lib/a=b stays whole.
    write_conf("# comment\n"
               "   # indented comment\n"
               "\n"
               "  \t \n"
               "auth = both\n"
               "ftp_auth=anonymous\r\n"
               "bind_address=192.168.1.20\n"
               "ssh_port=2022\n"
               "ftp_port\t=\t2021\n"
               "pasv_min=40000\n"
               "pasv_max=40010\n"
               "ftp_user=reader.user-1_x\n"
               "ftp_root=/mnt/ext1/Books\n"
               "state_dir=/var/lib/a=b\n"
               "mdns=off\n"
               "web_port=8081\n"
               "library_refresh=manual");
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(settings.web_port, 8081u);
    EXPECT_EQ(settings.mdns, 0u);
    EXPECT_EQ(settings.library_refresh, qg::LibraryRefresh::manual);
    EXPECT_EQ(settings.auth, qg::SshAuth::both);
    EXPECT_EQ(settings.ftp_auth, qg::FtpAuth::anonymous);
    EXPECT_STREQ(settings.bind_address, "192.168.1.20");
    EXPECT_EQ(settings.ssh_port, 2022u);
    EXPECT_EQ(settings.ftp_port, 2021u);
    EXPECT_EQ(settings.pasv_min, 40000u);
    EXPECT_EQ(settings.pasv_max, 40010u);
    EXPECT_STREQ(settings.ftp_user, "reader.user-1_x");
    EXPECT_STREQ(settings.ftp_root, "/mnt/ext1/Books");
    EXPECT_STREQ(settings.state_dir, "/var/lib/a=b");
}

TEST_F(SettingsFile, CurrentMeansTheLaunchingAccount)
{
    // The word is replaced by the account's name during the load, so the record does not hold
    // current itself.
    write_conf("ftp_user=current\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(std::string(settings.ftp_user), qgtest::current_account());
}

// A file whose line N is refused, with the reports expected on stderr.
struct BadLine {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::string text;
    // All that may be printed, prefix and newlines included.
    std::string stderr_text;
};

// The base fixture already derives from testing::Test, so the parameter comes in through the
// interface class and not through TestWithParam.
class RefusedLine : public SettingsFile, public testing::WithParamInterface<BadLine> {};

TEST_P(RefusedLine, RejectsTheWholeFile)
{
    write_conf(GetParam().text);
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(err, GetParam().stderr_text);
}

// Lines are counted from 1, blank ones included. Rows therefore put an empty or a valid line
// first, and the refused one is the second.
const std::string kLine2 = "quillgate: invalid or duplicate config setting on line 2\n";

// A bad port prints two reports, one for the value and one for the line; other refusals print only
// the second. RepeatedBadPort shows that the value is read before the repeat is refused, and
// RepeatedKeySameValue that a repeat is refused even when it changes nothing. A hash starts a
// comment only at the beginning of a line, so after a value it counts as part of the value. The
// account of 64 letters is one too long.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedLine,
    testing::Values(
        BadLine{"CapitalisedChoice", "ssh_port=2022\nauth=Both\n", kLine2},
        BadLine{"UnknownAuth", "\nauth=keys\n", kLine2},
        BadLine{"UnknownFtpAuth", "\nftp_auth=none\n", kLine2},
        BadLine{"RepeatedKeySameValue", "ftp_port=2121\nftp_port=2121\n", kLine2},
        BadLine{"RepeatedBadPort", "ftp_port=2121\nftp_port=x\n",
                "quillgate: invalid port: x\n" + kLine2},
        BadLine{"UnknownKey", "\nsftp_port=2022\n", kLine2},
        BadLine{"KeysAreCaseSensitive", "\nSSH_PORT=2022\n", kLine2},
        BadLine{"NoEquals", "\nssh_port 2022\n", kLine2},
        BadLine{"EmptyKey", "\n=2022\n", kLine2},
        BadLine{"CommentAfterValue", "\nssh_port=2222 # note\n",
                "quillgate: invalid port: 2222 # note\n" + kLine2},
        BadLine{"PrivilegedPort", "\nftp_port=21\n", "quillgate: invalid unprivileged port: 21\n" + kLine2},
        BadLine{"EmptyPort", "\nftp_port=\n", "quillgate: invalid unprivileged port: \n" + kLine2},
        BadLine{"Hostname", "\nbind_address=localhost\n", kLine2},
        BadLine{"Ipv6", "\nbind_address=::1\n", kLine2},
        BadLine{"ShortIpv4", "\nbind_address=10.1\n", kLine2},
        BadLine{"MdnsYes", "\nmdns=yes\n", kLine2},
        BadLine{"LibraryRefreshOff", "\nlibrary_refresh=off\n", kLine2},
        BadLine{"MdnsTwice", "\nmdns=on\nmdns=on\n", "quillgate: invalid or duplicate config setting on line 3\n"},
        BadLine{"RelativeState", "\nstate_dir=relative/dir\n", kLine2},
        BadLine{"RelativeFtpRoot", "\nftp_root=Books\n", kLine2},
        BadLine{"CarriageReturnInPath", "\nftp_root=/mnt/a\rb\n", kLine2},
        BadLine{"AccountWithSlash", "\nftp_user=a/b\n", kLine2},
        BadLine{"AccountTooLong", "\nftp_user=" + std::string(64, 'a') + "\n", kLine2},
        BadLine{"EmptyAccount", "\nftp_user=\n", kLine2},
        BadLine{"LongLine", "\nftp_root=/" + std::string(4990, 'a') + "\n", kLine2},
        BadLine{"OverlongPathWithoutNewline", "\nftp_root=/" + std::string(4100, 'a'), kLine2}),
    [](const testing::TestParamInfo<BadLine>& info) { return info.param.name; });

TEST_F(SettingsFile, AccountOf63CharactersIsAccepted)
{
    // The longest account allowed, the other side of the limit from the AccountTooLong row.
    write_conf("ftp_user=" + std::string(63, 'a') + "\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(std::string(settings.ftp_user), std::string(63, 'a'));
}

TEST_F(SettingsFile, ValidationRunsAfterEveryLineReads)
{
    // 50010 is a good port by itself and the line reads well, but it lies above the default
    // pasv_max of 50009. Only the check of the finished record can see that, so the report names
    // no line.
    write_conf("pasv_min=50010\n");
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(err, "quillgate: service and passive ports must not overlap\n");
}

// One change to a valid record and the verdict expected for it.
struct Rule {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(qg::Settings&);
    // The message without prefix or newline, or null when the changed record must still pass.
    const char* message;
};

// Needs nothing from SettingsFile, as these tests write no file and call the check directly.
class Validation : public testing::TestWithParam<Rule> {};

TEST_P(Validation, ReportsTheFirstFailingRule)
{
    TempDir dir;
    qg::Settings s;
    // One capture spans both the load and the check, so the load must print nothing or the
    // comparison below fails.
    testing::internal::CaptureStderr();
    ASSERT_EQ(qg::load_settings(s, dir.path().c_str()), 0);
    // Changing the record in memory gets round the file reader, which would refuse many of these
    // values before the check saw them.
    GetParam().change(s);
    int result = qg::validate_settings(s);
    std::string err = testing::internal::GetCapturedStderr();
    if (GetParam().message == nullptr) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, std::string("quillgate: ") + GetParam().message + "\n");
    }
}

// The defaults are 2222 for SSH, 2121 for FTP and 50000 to 50009 for passive ports. Both ends of
// that range belong to it, so 50000 and 50009 are refused for a server, while a range of the
// single port 50000 passes. A reversed range gets the overlap message too. LowPort also reverses
// the range, yet the port limits are reported because they are checked earlier. The unterminated
// address fills its whole array, so the check has to stop at the array's end.
INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    testing::Values(
        Rule{"Defaults", [](qg::Settings&) {}, nullptr},
        Rule{"LowPort", [](qg::Settings& s) { s.pasv_max = 1023; }, "ports must be between 1024 and 65535"},
        Rule{"HighPort", [](qg::Settings& s) { s.ssh_port = 65536; }, "ports must be between 1024 and 65535"},
        Rule{"BindAddress", [](qg::Settings& s) { std::strcpy(s.bind_address, "1.2.3"); }, "invalid bind address"},
        Rule{"Mdns", [](qg::Settings& s) { s.mdns = 2; }, "invalid mdns setting"},
        Rule{"LibraryRefresh", [](qg::Settings& s) { s.library_refresh = static_cast<qg::LibraryRefresh>(2); },
             "invalid library_refresh setting"},
        Rule{"UnterminatedBindAddress", [](qg::Settings& s) { std::memset(s.bind_address, '1', sizeof s.bind_address); },
             "invalid bind address"},
        Rule{"Auth", [](qg::Settings& s) { s.auth = static_cast<qg::SshAuth>(3); }, "invalid access type"},
        Rule{"FtpAuth", [](qg::Settings& s) { s.ftp_auth = static_cast<qg::FtpAuth>(2); }, "invalid access type"},
        Rule{"RelativeState", [](qg::Settings& s) { std::strcpy(s.state_dir, "state"); },
             "directories must be absolute paths without newlines"},
        Rule{"NewlineInRoot", [](qg::Settings& s) { std::strcpy(s.ftp_root, "/mnt\n/x"); },
             "directories must be absolute paths without newlines"},
        Rule{"EmptyAccount", [](qg::Settings& s) { s.ftp_user[0] = '\0'; }, "invalid FTP account"},
        Rule{"AccountWithEquals", [](qg::Settings& s) { std::strcpy(s.ftp_user, "a=b"); }, "invalid FTP account"},
        Rule{"SamePorts", [](qg::Settings& s) { s.ftp_port = 2222; }, "service and passive ports must not overlap"},
        Rule{"ReversedRange", [](qg::Settings& s) { s.pasv_min = 50010; },
             "service and passive ports must not overlap"},
        Rule{"SshAtRangeStart", [](qg::Settings& s) { s.ssh_port = 50000; },
             "service and passive ports must not overlap"},
        Rule{"SshAtRangeEnd", [](qg::Settings& s) { s.ssh_port = 50009; },
             "service and passive ports must not overlap"},
        Rule{"FtpInsideRange", [](qg::Settings& s) { s.ftp_port = 50005; },
             "service and passive ports must not overlap"},
        Rule{"WebOnSsh", [](qg::Settings& s) { s.web_port = 2222; }, "service and passive ports must not overlap"},
        Rule{"WebOnFtp", [](qg::Settings& s) { s.web_port = 2121; }, "service and passive ports must not overlap"},
        Rule{"WebInsideRange", [](qg::Settings& s) { s.web_port = 50009; },
             "service and passive ports must not overlap"},
        Rule{"WebPortZero", [](qg::Settings& s) { s.web_port = 0; }, "ports must be between 1024 and 65535"},
        Rule{"SinglePassivePort", [](qg::Settings& s) { s.pasv_max = 50000; }, nullptr},
        Rule{"FirstRuleWins",
             [](qg::Settings& s) {
                 // Two rules are broken at once, and only the port message may appear: the check
                 // stops at its first failure, and ports come before access types.
                 s.ssh_port = 80;
                 s.auth = static_cast<qg::SshAuth>(9);
             },
             "ports must be between 1024 and 65535"}),
    [](const testing::TestParamInfo<Rule>& info) { return info.param.name; });

class SaveSettings : public SettingsFile {
protected:
    // Names in the directory, used to show that a save leaves no temporary file behind, whether it
    // succeeds or fails.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.path().c_str());
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
        // readdir gives names in no fixed order, so they are sorted to compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SaveSettings, WritesTheExactTextWithTheAccountForCurrent)
{
    write_conf("ftp_user=current\nauth=password\nftp_auth=anonymous\nftp_root=/srv/books\n");
    ASSERT_EQ(load(), 0);
    // Changed after the load, so the saved text has to come from the record and not from the old
    // file.
    settings.ssh_port = 2200;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qg::save_settings(settings), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The account's name is written where the old file said current. mdns, web_port and
    // library_refresh hold their defaults and so are absent.
    EXPECT_EQ(qgtest::read_file(dir.path("quillgate.conf")),
              "# Saved by Quillgate\nauth=password\nftp_auth=anonymous\nbind_address=0.0.0.0\nssh_port=2200\n"
              "ftp_port=2121\npasv_min=50000\npasv_max=50009\nftp_user=" +
                  qgtest::current_account() + "\nftp_root=/srv/books\nstate_dir=" + canonical_root() +
                  "/state\n");
    struct stat st;
    ASSERT_EQ(::stat(dir.path("quillgate.conf").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: only the owner may read or
    // write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"quillgate.conf"});

    qg::Settings again;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qg::load_settings(again, dir.path().c_str()), 0);
    testing::internal::GetCapturedStderr();
    // Compares every byte, including those after the end of each string and any padding, so two
    // loads of equal values must leave these the same too.
    EXPECT_EQ(std::memcmp(&again, &settings, sizeof settings), 0);
}

// mdns and library_refresh keep their defaults unless the file says
// otherwise, and only the other value is written, so that a version without
// the key still reads what the default saves.
struct OptionalKey {
    const char* name;
    void (*set_other)(qg::Settings&);
    void (*set_default)(qg::Settings&);
    bool (*is_default)(const qg::Settings&);
    // The exact line expected for the other value; the part before the equals sign serves as the
    // key's name.
    const char* line;
};

// Takes the file helpers from SaveSettings and adds the parameter.
class SaveOptionalKey : public SaveSettings, public testing::WithParamInterface<OptionalKey> {};

TEST_P(SaveOptionalKey, IsWrittenOnlyWhenNotTheDefault)
{
    const OptionalKey& key = GetParam();
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(key.is_default(settings));
    // Goes through both directions: the other value is saved and must survive a load, then the
    // default is saved over it and the key must vanish from the file.
    key.set_other(settings);
    ASSERT_EQ(qg::save_settings(settings), 0);
    std::string text = qgtest::read_file(dir.path("quillgate.conf"));
    std::string line = std::string(key.line) + "\n";
    // Optional keys are written after the fixed ones, so with one of them changed its line is the
    // last in the file.
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
    ASSERT_EQ(load(), 0);
    EXPECT_FALSE(key.is_default(settings));
    key.set_default(settings);
    ASSERT_EQ(qg::save_settings(settings), 0);
    // Cuts the key out of the expected line: mdns=off has its equals sign at offset 4, which
    // leaves mdns.
    std::string name(key.line, std::strchr(key.line, '=') - key.line);
    EXPECT_EQ(qgtest::read_file(dir.path("quillgate.conf")).find(name), std::string::npos);
}

// The other value differs from the default in each row, 8443 against 8080 for the web port, and is
// valid, or the save would be refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SaveOptionalKey,
    testing::Values(OptionalKey{"Mdns", [](qg::Settings& s) { s.mdns = 0; }, [](qg::Settings& s) { s.mdns = 1; },
                                [](const qg::Settings& s) { return s.mdns == 1; }, "mdns=off"},
                    OptionalKey{"LibraryRefresh",
                                [](qg::Settings& s) { s.library_refresh = qg::LibraryRefresh::manual; },
                                [](qg::Settings& s) { s.library_refresh = qg::LibraryRefresh::automatic; },
                                [](const qg::Settings& s) { return s.library_refresh == qg::LibraryRefresh::automatic; },
                                "library_refresh=manual"},
                    OptionalKey{"WebPort", [](qg::Settings& s) { s.web_port = 8443; },
                                [](qg::Settings& s) { s.web_port = 8080; },
                                [](const qg::Settings& s) { return s.web_port == 8080; }, "web_port=8443"}),
    [](const testing::TestParamInfo<OptionalKey>& info) { return std::string(info.param.name); });

TEST_F(SaveSettings, InvalidRecordWritesNothing)
{
    write_conf("ssh_port=2022\n");
    ASSERT_EQ(load(), 0);
    // Equal ports break the overlap rule, so the save must fail before it writes.
    settings.ftp_port = settings.ssh_port;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::save_settings(settings), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: service and passive ports must not overlap\n");
    // The old text is unchanged, without even the heading a save puts on top.
    EXPECT_EQ(qgtest::read_file(dir.path("quillgate.conf")), "ssh_port=2022\n");
}

TEST_F(SaveSettings, FailedRenameKeepsTheOldFileAndNoTemporary)
{
    // The load has to come first, since it would fail once a directory takes the file's name.
    ASSERT_EQ(load(), 0);
    // A file cannot be renamed onto a directory, so the last step of the save fails, for the
    // superuser too.
    ASSERT_EQ(::mkdir(dir.path("quillgate.conf").c_str(), 0700), 0);
    // With something inside, the directory cannot be removed as an empty one to make way for the
    // new file.
    qgtest::write_file(dir.path("quillgate.conf/keep"), "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::save_settings(settings), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillgate: could not save settings; previous settings retained\n");
    // Only the directory is left, so the temporary file was removed after the failed rename.
    EXPECT_EQ(entries(), std::vector<std::string>{"quillgate.conf"});
}

TEST_F(SaveSettings, UnwritableRootIsReported)
{
    // The superuser may write whatever the mode says, so the failure this test needs would not
    // happen.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    ASSERT_EQ(load(), 0);
    // Mode 0500 still allows listing and reading but no new entries, so the save fails at its
    // first step, creating its file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::save_settings(settings), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillgate: cannot create settings file: Permission denied\n");
    ::chmod(dir.path().c_str(), 0700);
}

}  // namespace
