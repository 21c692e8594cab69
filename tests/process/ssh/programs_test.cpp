// The command lines of dropbear and dropbearkey, and the key files the
// key tool writes.
#include "ssh_server.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace {

std::string dropbearkey()
{
    return qgtest::program_path("dropbearkey");
}

TEST(SshKeyTool, NewKeyIsPrivateCompleteAndUsable)
{
    qgtest::TempDir dir;
    mode_t old = ::umask(0);
    auto r = qgtest::run({dropbearkey(), "-t", "ed25519", "-f", dir.path("key")});
    ::umask(old);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::lstat(dir.path("key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // OpenSSH reads it as the same key.
    auto openssh = qgtest::run({"ssh-keygen", "-y", "-f", dir.path("key")});
    EXPECT_EQ(openssh.status, 0) << openssh.err;
    auto ours = qgtest::run({dropbearkey(), "-y", "-f", dir.path("key")});
    EXPECT_EQ(ours.status, 0);
    EXPECT_NE(ours.out.find(openssh.out.substr(0, openssh.out.find('\n'))), std::string::npos) << ours.out;
}

TEST(SshKeyTool, RefusesToReplaceAnything)
{
    qgtest::TempDir dir;
    qgtest::write_file(dir.path("key"), "old");
    std::filesystem::create_symlink(dir.path("elsewhere"), dir.path("link"));
    for (const char* name : {"key", "link"}) {
        auto r = qgtest::run({dropbearkey(), "-t", "ed25519", "-f", dir.path(name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dropbearkey: cannot create " + dir.path(name) + ": File exists\n");
    }
    EXPECT_EQ(qgtest::read_file(dir.path("key")), "old");
    EXPECT_FALSE(std::filesystem::exists(dir.path("elsewhere")));
}

TEST(SshKeyTool, FingerprintMatchesWhatClientsSee)
{
    sshtest::SshServer server;
    auto ours = qgtest::run({dropbearkey(), "-y", "-f", server.path("host_ed25519")});
    EXPECT_EQ(ours.status, 0);
    std::size_t at = ours.out.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << ours.out;
    std::string fingerprint = ours.out.substr(at, ours.out.find('\n', at) - at);

    auto scan = qgtest::run({"ssh-keyscan", "-p", std::to_string(server.port()), "127.0.0.1"});
    qgtest::RunOptions options;
    options.input = scan.out;
    auto listed = qgtest::run({"ssh-keygen", "-lf", "-"}, options);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(" " + fingerprint + " "), std::string::npos) << listed.out << fingerprint;
    EXPECT_NE(listed.out.find("(ED25519)"), std::string::npos);
}

TEST(SshKeyTool, MissingOrBrokenKeysFail)
{
    qgtest::TempDir dir;
    qgtest::write_file(dir.path("garbage"), "not a key\n");
    auto missing = qgtest::run({dropbearkey(), "-y", "-f", dir.path("missing")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "dropbearkey: cannot read key " + dir.path("missing") + ": No such file or directory\n");
    EXPECT_EQ(missing.out, "");
    auto garbage = qgtest::run({dropbearkey(), "-y", "-f", dir.path("garbage")});
    EXPECT_EQ(garbage.status, 1);
    EXPECT_EQ(garbage.err, "dropbearkey: key " + dir.path("garbage") + " holds no usable private key\n");
    auto type = qgtest::run({dropbearkey(), "-t", "dss", "-f", dir.path("dss")});
    EXPECT_EQ(type.status, 1);
    EXPECT_EQ(type.err, "dropbearkey: unsupported key type dss; only ed25519 is made\n");
}

struct BadCommandLine {
    std::vector<std::string> arguments;
    std::string message;
};

class SshServerCommandLine : public testing::TestWithParam<BadCommandLine> {};

TEST_P(SshServerCommandLine, ExitsOneWithAMessage)
{
    qgtest::TempDir dir;
    std::vector<std::string> argv = {qgtest::program_path("dropbear")};
    for (const std::string& word : GetParam().arguments)
        argv.push_back(word == "KEY" ? dir.path("absent") : word);
    auto r = qgtest::run(argv, {}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1);
    std::string message = GetParam().message;
    if (std::size_t at = message.find("KEY"); at != std::string::npos)
        message.replace(at, 3, dir.path("absent"));
    EXPECT_EQ(r.err, "dropbear: " + message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshServerCommandLine,
    testing::Values(BadCommandLine{{"-F", "-x"}, "unknown option -x"},
                    BadCommandLine{{"-F", "extra"}, "unknown argument extra"},
                    BadCommandLine{{"-r"}, "option -r needs a value"},
                    BadCommandLine{{"-r", "KEY", "-T", "0"}, "option -T needs a number from 1 to 100, not 0"},
                    BadCommandLine{{"-r", "KEY", "-I", "soon"},
                                   "option -I needs a number of seconds from 0 to 31536000, not soon"},
                    BadCommandLine{{"-r", "KEY", "-p", "127.0.0.1:http"},
                                   "invalid port in listen address 127.0.0.1:http"},
                    BadCommandLine{{"-p", "127.0.0.1:2222"}, "no host key; give one with -r FILE"},
                    BadCommandLine{{"-r", "KEY", "-p", "127.0.0.1:65000"},
                                   "cannot read key KEY: No such file or directory"}));

TEST(SshServerProgram, BusyPortFailsAtStart)
{
    sshtest::SshServer first;
    auto r = qgtest::run({qgtest::program_path("dropbear"), "-F", "-E", "-p",
                          "127.0.0.1:" + std::to_string(first.port()), "-r", first.path("host_ed25519")},
                         {}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dropbear: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                         ": Address already in use\n");
}

}  // namespace
