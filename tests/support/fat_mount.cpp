/*
 * Makes an exFAT image in a scratch folder, attaches it to a loop device and mounts it beside the
 * image. Each step runs an outside program and needs the one before; the first failure ends the
 * construction and is kept in why_not_. The destructor undoes only the steps that succeeded.
 */
#include "support/fat_mount.hpp"

#include "support/process.hpp"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace qgtest {

namespace {

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

}  // namespace

FatMount::FatMount(uid_t owner, gid_t group, mode_t file_mask)
{
    ::chmod(scratch_.path().c_str(), 0755);
    const std::string image = scratch_.path("fat.img");
    fs::create_directory(path());
    auto step = [&](const std::vector<std::string>& argv) {
        RunResult result = run(argv);
        // Only the first failure is kept, since it explains those that follow.
        if (result.status != 0 && why_not_.empty())
            why_not_ = argv[0] + " failed: " + result.err;
        return result;
    };
    if (step({"truncate", "-s", "64M", image}).status != 0 || step({"/sbin/mkfs.exfat", image}).status != 0)
        return;
    RunResult loop = step({"/sbin/losetup", "--find", "--show", image});
    if (loop.status != 0)
        return;
    // losetup prints the device name with a newline, which is cut off. The name is stored before
    // mounting, so the device is detached even when the mount fails.
    loop_ = loop.out.substr(0, loop.out.find('\n'));
    // allow_other lets accounts other than the mounting one in, which FUSE denies by default. A
    // file_mask of 022 becomes "fmask=022".
    std::string options = "allow_other,uid=" + std::to_string(owner) + ",gid=" + std::to_string(group) +
                          ",dmask=022,fmask=0" + octal(file_mask);
    mounted_ = step({"/sbin/mount.exfat-fuse", "-o", options, loop_, path()}).status == 0;
}

FatMount::~FatMount()
{
    // The file system has to be unmounted before its device can be detached.
    if (mounted_)
        run({"umount", path()});
    if (!loop_.empty())
        run({"/sbin/losetup", "--detach", loop_});
}

std::string FatMount::path(const std::string& relative) const
{
    return relative.empty() ? scratch_.path("mnt") : scratch_.path("mnt/" + relative);
}

}  // namespace qgtest
