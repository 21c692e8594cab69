/*
 * Runs the packaging script as a child process and checks the archive and the channel text it
 * writes. Two tests go through qgtest::build_package and look at the results; the last one puts
 * the command line together itself, so that it can pass bad input. python3 has to be found by the
 * child processes, as it runs both the script and a separate check of the archive.
 */
#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qgtest::TempDir;

namespace {

// QG_SOURCE_DIR is a macro holding the source folder as a string; the build has to define it.
const std::string kTool = std::string(QG_SOURCE_DIR) + "/tools/build-package";

}  // namespace

TEST(BuildPackage, WritesArchivesThatStandardZipReadersAccept)
{
    TempDir dir;
    // Two rounds in one folder: version 0.3.2 without extra options, then 0.3.3 with --stored.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--stored"}}) {
        auto built = qgtest::build_package(dir.path(), extra.empty() ? "0.3.2" : "0.3.3", extra);
        // testzip gives None when the checksums of all members match, else the name of a bad one.
        // sys.exit turns False into status 0 and True into 1.
        auto check = qgtest::run({"python3", "-c",
                                  "import sys, zipfile\n"
                                  "z = zipfile.ZipFile(sys.argv[1])\n"
                                  "sys.exit(z.testzip() is not None or len(z.namelist()) != 7)\n",
                                  built.archive});
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(qgtest::read_file(built.channel),
                  qgtest::channel_for(extra.empty() ? "0.3.2" : "0.3.3", qgtest::read_file(built.archive),
                                      "632 610\n634 610\n700 610\n743G 610\n"));
    }
}

TEST(BuildPackage, IsReproducible)
{
    // Two folders, so that a folder name slipping into the output would show up as a difference.
    TempDir one, two;
    auto first = qgtest::build_package(one.path(), "1.0.0", {"--rule", "743G=611"});
    auto second = qgtest::build_package(two.path(), "1.0.0", {"--rule", "743G=611"});
    EXPECT_EQ(qgtest::read_file(first.archive), qgtest::read_file(second.archive));
    EXPECT_EQ(qgtest::read_file(first.channel), qgtest::read_file(second.channel));
}

// The tool refuses to publish what the updater would turn away.
TEST(BuildPackage, RefusesContentTheUpdaterWouldReject)
{
    TempDir dir;
    std::string programs = dir.path("bin");
    for (const char* name : {"quillgate", "quillgate.app", "dropbear", "dropbearkey", "vsftpd"})
        qgtest::write_file(programs + "/" + name, qgtest::arm_program(name), 0755);
    qgtest::write_file(dir.path("launcher"), "#!/bin/sh\nexit 0\n");
    qgtest::write_file(dir.path("bash-launcher"), "#!/bin/bash\nexit 0\n");
    qgtest::write_file(dir.path("conf"), "auth=key\n");

    struct Case {
        const char* name;
        std::vector<std::string> changes;
    };
    // These options follow a complete, valid command line, so a repeated --version, --launcher or
    // --bin has to take the place of the earlier one. 0.03.1 has a leading zero, 743g is in lower
    // case, and 609 is just below the 610 used elsewhere.
    const Case cases[] = {
        {"version", {"--version", "0.03.1"}},
        {"rule", {"--rule", "743g=610"}},
        {"rule API", {"--rule", "743G=609"}},
        {"duplicate rule", {"--rule", "743G=610", "--rule", "743G=611"}},
        {"launcher", {"--launcher", dir.path("bash-launcher")}},
        {"program", {"--bin", dir.path()}},  // no programs there
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"python3", kTool, "--version", "0.3.2", "--launcher", dir.path("launcher"),
                                         "--settings-default", dir.path("conf"), "--bin", programs,
                                         "--output", dir.path("out.zip")};
        argv.insert(argv.end(), c.changes.begin(), c.changes.end());
        auto result = qgtest::run(argv);
        EXPECT_NE(result.status, 0) << c.name;
        // rfind from position 0 tests for a prefix. The prefix shows that the script refused by
        // itself and did not end in a Python traceback.
        EXPECT_EQ(result.err.rfind("build-package: ", 0), 0u) << c.name << ": " << result.err;
    }
    // Done last, because the rows above need a good vsftpd. This one is a 32-bit ARM executable
    // marked as hard-float.
    qgtest::write_file(programs + "/vsftpd", qgtest::elf_file(1, 2, 40, 0x05000400), 0755);
    auto result = qgtest::run({"python3", kTool, "--version", "0.3.2", "--launcher", dir.path("launcher"),
                               "--settings-default", dir.path("conf"), "--bin", programs, "--output",
                               dir.path("out.zip")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("is not an ARM soft-float executable"), std::string::npos) << result.err;
}
