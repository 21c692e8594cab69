#pragma once

// The release for the reader, as scripts/test-arm hands it to these tests:
// two versions N and N+1 built by scripts/release, run under user-mode qemu.
//
//   QG_ARM_RELEASES   folder with one folder per version, each holding bin/
//                     (the five stripped programs) and the package and its
//                     channel description
//   QG_ARM_VERSIONS   "N N+1"
//   QG_ARM_LIBRARIES  folder holding the ARM link-only libinkview.so
//   QG_ARM_EMULATOR   the emulator's libinkview.so built for ARM, which the
//                     release's quillgate.app runs on
//   QG_ARM_QEMU       the qemu-arm of scripts/arm-qemu, which the kernel runs
//                     ARM programs with (binfmt entry "quillgate-arm")
//   QEMU_LD_PREFIX    the ARM sysroot: loader and C library for qemu
#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/update_package.hpp"
#include "update/channel.hpp"
#include "update/staging.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace armtest {

inline const char* const kPrograms[] = {"quillgate", "quillgate.app", "dropbear", "dropbearkey", "vsftpd"};
inline constexpr const char* kPackageName = "quillgate-pocketbook-armv7-softfp";

inline std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set: run these tests through scripts/test-arm";
        return "/nonexistent";
    }
    return value;
}

struct Release {
    std::string version;
    std::string dir;

    std::string program(const std::string& name) const { return dir + "/bin/" + name; }
    std::string archive() const { return dir + "/" + kPackageName + ".zip"; }
    std::string channel() const { return dir + "/" + kPackageName + ".txt"; }
    // The channel description parsed for the test reader.
    qg::UpdateInfo info() const
    {
        qg::UpdateInfo parsed{};
        std::string text = qgtest::read_file(channel());
        EXPECT_EQ(qg::parse_update_info(text.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, parsed), 0);
        return parsed;
    }
};

// Version N (which = 0) or N+1 (which = 1).
inline Release release(int which)
{
    std::istringstream versions(environment("QG_ARM_VERSIONS"));
    std::string version;
    for (int i = 0; i <= which; ++i)
        versions >> version;
    return {version, environment("QG_ARM_RELEASES") + "/" + version};
}

// Whether the kernel runs ARM programs through qemu by itself, which one ARM
// program needs to start another.
inline bool binfmt_ready()
{
    std::ifstream entry("/proc/sys/fs/binfmt_misc/quillgate-arm");
    std::string state, interpreter;
    return std::getline(entry, state) && state == "enabled" && std::getline(entry, interpreter) &&
           interpreter == "interpreter " + environment("QG_ARM_QEMU");
}

// A command line for an ARM program that starts no other: through qemu when
// the kernel does not run it by itself.
inline std::vector<std::string> arm(std::vector<std::string> argv)
{
    if (!binfmt_ready())
        argv.insert(argv.begin(), {environment("QG_ARM_QEMU"), "-L", environment("QEMU_LD_PREFIX")});
    return argv;
}

// Lays the N or N+1 programs into the install root's bin/.
inline void install_release(const qgtest::InstallRoot& root, const Release& release,
                            std::vector<std::string> names = {std::begin(kPrograms), std::end(kPrograms)})
{
    for (const auto& name : names)
        root.install_as(release.program(name), name);
}

// Stages a release package beside the install root with the native core, as
// the reader application does after a download, and asks for its installation.
inline void stage(const qgtest::InstallRoot& root, const Release& release)
{
    qg::UpdateInfo info = release.info();
    ASSERT_EQ(qg::stage_update(root.path().c_str(), release.archive().c_str(), info, qgtest::kTestModel,
                               qgtest::kTestFirmware),
              0);
    ASSERT_EQ(qg::request_install(root.path().c_str(), qgtest::kTestModel, qgtest::kTestFirmware), 0);
}

}  // namespace armtest
