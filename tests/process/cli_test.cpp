// The command line as a user meets it: the built program in a temporary
// install root.
#include "support/quillgate.hpp"

#include <gtest/gtest.h>

using qgtest::InstallRoot;
using qgtest::quillgate;
using qgtest::run;

namespace {

// Compared by equality, final newline included, so a change to the usage text must be made here
// too. Help expects it on stdout with status 0, while the usage errors expect it on stderr with
// status 2.
const std::string kUsage = "Usage: quillgate [--root DIRECTORY] doctor|fingerprint|serve ssh|ftp|web|both|all\n";

TEST(CommandLine, VersionAlone)
{
    InstallRoot root;
    auto r = run({root.path("bin/quillgate"), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Quillgate 0.3.1 (pocketbook-armv7-softfp)\n");
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, NoArgumentPrintsUsageWithoutReadingSettings)
{
    InstallRoot root;
    auto r = run({root.path("bin/quillgate")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
}

TEST(CommandLine, RootWithoutCommandWordPrintsUsage)
{
    InstallRoot root;
    // Not a valid setting. If the settings were loaded before the check for a missing command
    // word, this would end with status 1 and a config message instead of the usage.
    root.write("quillgate.conf", "broken\n");
    auto r = quillgate(root, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kUsage);
}

// Help is asked for before any installation exists.
TEST(CommandLine, HelpPrintsTheUsageWithoutReadingSettings)
{
    InstallRoot root;
    for (const char* word : {"--help", "-h"}) {
        auto r = run({root.path("bin/quillgate"), word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, kUsage) << word;
        EXPECT_EQ(r.err, "") << word;
    }
}

TEST(CommandLine, MissingRootFailsEveryCommand)
{
    InstallRoot root;
    std::string missing = root.path("nowhere");
    // A real command, an unknown one and a word that prints the version when it stands alone. All
    // three must fail alike, which shows that the root is opened before the word is examined.
    for (const char* word : {"doctor", "no-such-command", "--version"}) {
        auto r = run({root.path("bin/quillgate"), "--root", missing, word});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, "quillgate: root " + missing + ": No such file or directory\n") << word;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, BrokenSettingsFailBeforeTheCommandWordIsLookedAt)
{
    InstallRoot root;
    // Port 22 lies below 1024, so the value check refuses it and the config reader then adds the
    // line number. Status 1 rather than 2 shows that the misspelt word was not reached.
    root.write("quillgate.conf", "ssh_port=22\n");
    auto r = quillgate(root, {"misspelt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quillgate: invalid unprivileged port: 22\n"
              "quillgate: invalid or duplicate config setting on line 1\n");
}

// Words that are not commands, or commands with the wrong operands: exit 2
// with the usage line once the settings have loaded.
class UsageError : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageError, ExitsTwoWithTheUsage)
{
    // The settings of a fresh root have to load here, otherwise the status would be 1 and the
    // usage would not appear.
    InstallRoot root;
    auto r = quillgate(root, GetParam());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
}

// The rows cover an unknown word, surplus operands and missing ones. The background commands
// differ in what they take: "background-start both" is refused here, while the controller tests
// expect "background-stop both" to succeed.
INSTANTIATE_TEST_SUITE_P(Table, UsageError,
                         testing::Values(std::vector<std::string>{"no-such-command"},
                                         std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"--version", "extra"},
                                         std::vector<std::string>{"doctor", "extra"},
                                         std::vector<std::string>{"fingerprint", "extra"},
                                         std::vector<std::string>{"serve"},
                                         std::vector<std::string>{"serve", "all"},
                                         std::vector<std::string>{"serve", "ssh", "ftp"},
                                         std::vector<std::string>{"background-start", "both"},
                                         std::vector<std::string>{"background-stop", "all"},
                                         std::vector<std::string>{"background-status", "ssh"}));

TEST(CommandLine, VersionAfterAnotherArgumentIsACommandWord)
{
    InstallRoot root;
    // The version is printed only when --version is the sole argument. With a second argument the
    // first becomes a command word, and without --root the default root is used.
    auto r = run({root.path("bin/quillgate"), "--version", "--version"});
    // The default root does not exist here, so the settings fail first.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillgate: root /mnt/ext1/system/share/quillgate: No such file or directory\n");
}

TEST(CommandLine, RootAloneIsACommandWordOfTheDefaultRoot)
{
    InstallRoot root;
    // With no directory after it, --root is not taken as an option. The run goes on to the default
    // root and fails there with status 1, not with the usage and status 2.
    auto r = run({root.path("bin/quillgate"), "--root"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillgate: root /mnt/ext1/system/share/quillgate: No such file or directory\n");
}

}  // namespace
