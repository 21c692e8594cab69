#pragma once

#include "support/temp_dir.hpp"

#include <string>
#include <vector>

namespace qgtest {

// An ext4 file system on a loop device that stands in for storage losing
// power: its journal commits only when a program asks (fsync, sync) or
// after ten minutes, so what a power cut would leave can be read at any
// moment. cut() copies the image as the medium holds it now and mounts the
// copy, its journal replayed, for reading. Needs the superuser; ready() is
// false when the machine lacks loop devices.
class PowerCutDisk {
public:
    PowerCutDisk();
    ~PowerCutDisk();
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;

    bool ready() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    // The live file system.
    std::string path(const std::string& relative = "") const;
    // The folder of what the medium holds now, as the next start after a
    // power cut finds it; empty when it cannot be mounted.
    std::string cut();

private:
    bool step(const std::vector<std::string>& argv, std::string* out = nullptr);
    std::string attach(const std::string& image);

    TempDir scratch_;
    std::vector<std::string> loops_;
    std::vector<std::string> mounts_;
    bool mounted_ = false;
    std::string why_not_;
    int cuts_ = 0;
};

}  // namespace qgtest
