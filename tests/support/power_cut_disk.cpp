/*
 * Keeps a live ext4 file system in an image file and mounts copies of that image to show what had
 * reached it. External commands do the work through step(), which records the first failure for
 * why_not(). Loop devices and mounts are noted as they come into being, so the destructor can undo
 * a setup that stopped halfway.
 */
#include "support/power_cut_disk.hpp"

#include "support/process.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace qgtest {

bool PowerCutDisk::step(const std::vector<std::string>& argv, std::string* out)
{
    RunResult result = run(argv);
    // Only the first error is kept, as later ones may just follow from it.
    if (result.status != 0 && why_not_.empty())
        why_not_ = argv[0] + " failed: " + result.err;
    // Takes the first line alone: "/dev/loop0\n" becomes "/dev/loop0".
    if (out != nullptr)
        *out = result.out.substr(0, result.out.find('\n'));
    return result.status == 0;
}

std::string PowerCutDisk::attach(const std::string& image)
{
    std::string loop;
    if (!step({"/sbin/losetup", "--find", "--show", image}, &loop))
        return {};
    // Noted before any mount is tried, so the device is detached even when mounting fails.
    loops_.push_back(loop);
    return loop;
}

PowerCutDisk::PowerCutDisk()
{
    ::chmod(scratch_.path().c_str(), 0755);
    const std::string image = scratch_.path("disk.img");
    fs::create_directory(path());
    // truncate makes a sparse 64 MiB file, and -F lets mkfs.ext4 accept a regular file in place of
    // a device.
    if (!step({"truncate", "-s", "64M", image}) || !step({"/sbin/mkfs.ext4", "-q", "-F", image}))
        return;
    std::string loop = attach(image);
    // Nothing else commits the journal: what a program did not sync stays
    // off the medium for the whole test.
    if (loop.empty() || !step({"mount", "-o", "commit=600", loop, path()}))
        return;
    mounts_.push_back(path());
    mounted_ = true;
    ::chmod(path().c_str(), 0755);
}

PowerCutDisk::~PowerCutDisk()
{
    // Mounts go first, since a loop device stays busy while its file system is mounted.
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount)
        run({"umount", *mount});
    for (const std::string& loop : loops_)
        run({"/sbin/losetup", "--detach", loop});
}

std::string PowerCutDisk::path(const std::string& relative) const
{
    return relative.empty() ? scratch_.path("live") : scratch_.path("live/" + relative);
}

std::string PowerCutDisk::cut()
{
    // The counter gives each cut its own image and folder, so earlier cuts stay mounted and
    // readable.
    std::string name = "cut" + std::to_string(++cuts_);
    std::string image = scratch_.path(name + ".img");
    std::string folder = scratch_.path(name);
    // The loop device writes through the image's page cache, so a copy
    // holds exactly what reached the medium.
    fs::create_directory(folder);
    if (!step({"cp", "--sparse=always", scratch_.path("disk.img"), image}))
        return {};
    std::string loop = attach(image);
    if (loop.empty() || !step({"mount", loop, folder}))
        return {};
    mounts_.push_back(folder);
    return folder;
}

}  // namespace qgtest
