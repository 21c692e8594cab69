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

namespace {

namespace fs = std::filesystem;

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
    ASSERT_EQ(qg::verify_package(n.archive().c_str(), n.info(), qgtest::kTestModel, qgtest::kTestFirmware,
                                 out.path().c_str()),
              0);
    EXPECT_EQ(qgtest::read_file(out.path("Quillgate.app")), qgtest::read_file(QG_SOURCE_DIR "/dist/launcher"));
    EXPECT_EQ(qgtest::read_file(out.path("quillgate.conf.default")),
              qgtest::read_file(QG_SOURCE_DIR "/dist/quillgate.conf.default"));
    for (const char* name : armtest::kPrograms) {
        SCOPED_TRACE(name);
        std::string elf = qgtest::read_file(out.path(std::string("bin/") + name));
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
    auto kept = updtest::snapshot(root.path("state"));

    auto installed = qgtest::quillgate(root, {"update-install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    for (const char* name : armtest::kPrograms)
        EXPECT_EQ(root.read(std::string("bin/") + name), qgtest::read_file(next.program(name))) << name;
    EXPECT_EQ(root.read(".ota-first-run"), next.version);
    EXPECT_EQ(root.read("quillgate.conf"), "ssh_port=2299\n");
    EXPECT_EQ(updtest::snapshot(root.path("state")), kept);
    EXPECT_FALSE(root.exists("Quillgate.app"));
}

}  // namespace
