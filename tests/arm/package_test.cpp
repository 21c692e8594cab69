// The release package as scripts/release makes it: every member as the
// updater reads it, and the native update-install installing it.
#include "arm_release.hpp"

#include "process/update/update_support.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"
#include "update/package.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Reads a T at a byte offset. memcpy is used because the offset need not be aligned for T. Nothing
// checks the bounds, so the caller makes sure that offset + sizeof(T) fits in bytes. The value
// comes out in the host's byte order, which matches these little-endian files on a little-endian
// host.
template <typename T>
T field(const std::string& bytes, std::size_t offset)
{
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(ArmPackage, MembersAreTheLauncherTheDefaultsAndArmSoftFloatPrograms)
{
    armtest::Release n = armtest::release(0);
    qgtest::TempDir out;
    fs::create_directory(out.path("bin"));
    // Checking the package also unpacks it: the members compared below are read from out.
    ASSERT_EQ(qg::verify_package(n.archive().c_str(), n.info(), qgtest::kTestModel, qgtest::kTestFirmware,
                                 out.path().c_str()),
              0);
    EXPECT_EQ(qgtest::read_file(out.path("Quillgate.app")), qgtest::read_file(QG_SOURCE_DIR "/dist/launcher"));
    EXPECT_EQ(qgtest::read_file(out.path("quillgate.conf.default")),
              qgtest::read_file(QG_SOURCE_DIR "/dist/quillgate.conf.default"));
    for (const char* name : armtest::kPrograms) {
        SCOPED_TRACE(name);
        std::string elf = qgtest::read_file(out.path(std::string("bin/") + name));
        // An ELF32 header is 52 bytes and the last field read below ends at byte 42, so this check
        // keeps each read inside the file.
        ASSERT_GE(elf.size(), 52u);
        EXPECT_EQ(elf, qgtest::read_file(n.program(name)));
        // Magic, 32-bit, little-endian, ELF version 1.
        EXPECT_EQ(elf.substr(0, 7), "\x7f" "ELF\x01\x01\x01");
        std::uint16_t type = field<std::uint16_t>(elf, 16);
        EXPECT_TRUE(type == 2 || type == 3) << type;  // executable or position-independent
        EXPECT_EQ(field<std::uint16_t>(elf, 18), 40);  // ARM
        EXPECT_EQ(field<std::uint32_t>(elf, 20), 1u);
        // EABI version 5 with the soft-float flag; never the hard-float 0x400.
        EXPECT_EQ(field<std::uint32_t>(elf, 36), 0x5000200u);
        EXPECT_EQ(field<std::uint16_t>(elf, 40), 52);  // ELF32 header size
        EXPECT_LE(elf.size(), 16u * 1024 * 1024);
        EXPECT_EQ(qgtest::mode_of(out.path(std::string("bin/") + name)), 0755u);
    }
    EXPECT_LE(fs::file_size(n.archive()), 32u * 1024 * 1024);
}

TEST(ArmPackage, NativeUpdateInstallInstallsIt)
{
    armtest::Release next = armtest::release(1);
    updtest::UpdateRoot root;
    armtest::stage(root, next);
    // Taken after staging and before the install, so the comparison at the end covers just what
    // update-install does to state.
    auto kept = updtest::snapshot(root.path("state"));

    auto installed = qgtest::quillgate(root, {"update-install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    for (const char* name : armtest::kPrograms)
        EXPECT_EQ(root.read(std::string("bin/") + name), qgtest::read_file(next.program(name))) << name;
    // The marker names the version whose first run is still to come.
    EXPECT_EQ(root.read(".ota-first-run"), next.version);
    // The setting outlives the install, although the package brings its own
    // quillgate.conf.default.
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2299\n");
    EXPECT_EQ(updtest::snapshot(root.path("state")), kept);
    // The launcher is a member of the package, yet it must not end up in the install root.
    EXPECT_FALSE(root.exists("Quillgate.app"));
}

// The release script's check of the programs: what it accepts and the
// faults it names.
TEST(ArmPackage, ProgramCheckAcceptsTheReleaseAtTheStatedGlibc)
{
    auto checked = qgtest::run({QG_SOURCE_DIR "/tools/check-programs", armtest::release(0).dir + "/bin"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    std::istringstream lines(checked.out);
    std::string line;
    // The first line of the output is not about a program and is skipped; after it comes one line
    // per program, in the order of kPrograms.
    std::getline(lines, line);
    for (const char* name : armtest::kPrograms) {
        ASSERT_TRUE(std::getline(lines, line)) << checked.out;
        EXPECT_EQ(line.substr(0, line.find(' ')), name);
        // The firmware requirement the README states.
        EXPECT_TRUE(line.ends_with("  GLIBC_2.34")) << line;
    }
}

TEST(ArmPackage, ProgramCheckNamesEveryFault)
{
    // In each case one program's file is swapped for replacement, and message is the complete
    // error output expected.
    struct Case {
        const char* program;
        std::string replacement;
        std::string message;
    };
    armtest::Release n = armtest::release(0);
    // The first replacement is a genuine ARM program that links libinkview.so, which is accepted
    // under the name quillgate.app but not as quillgate. The second is a program of the machine
    // running the tests, and the third is a shell script.
    const Case cases[] = {
        {"quillgate", n.program("quillgate.app"),
         "check-programs: quillgate needs libinkview.so, which the reader does not have\n"},
        {"vsftpd", "/bin/true", "check-programs: vsftpd is not a 32-bit ARM EABI 5 soft-float program\n"},
        {"dropbear", QG_SOURCE_DIR "/dist/launcher", "check-programs: dropbear is not an ELF file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        qgtest::TempDir dir;
        // Turning name into a std::string makes this compare text and not pointers. The other four
        // programs are the release's own, so each folder holds a single fault.
        for (const char* name : armtest::kPrograms)
            fs::copy_file(c.program == std::string(name) ? c.replacement : n.program(name), dir.path(name));
        auto checked = qgtest::run({QG_SOURCE_DIR "/tools/check-programs", dir.path()});
        EXPECT_EQ(checked.status, 1);
        // Comparing the whole error output also shows that the four untouched programs draw no
        // complaint.
        EXPECT_EQ(checked.err, c.message);
    }
}

}  // namespace
