#pragma once

#include "support/temp_dir.hpp"

#include <string>
#include <sys/types.h>

namespace qgtest {

// A fresh exFAT file system on a loop device, mounted through FUSE the way
// the reader's FAT storage behaves: names case-insensitive, every file owned
// by one account with its modes fixed by the mount (folders 0755, files
// 0777 less file_mask), no symbolic links, and chmod without effect. Each spelling of a path gets
// an inode number of its own, so nothing that relies on identity alone
// holds there. Needs the superuser; ready() is false when the machine lacks
// loop devices or the driver.
class FatMount {
public:
    FatMount(uid_t owner, gid_t group, mode_t file_mask = 022);
    ~FatMount();
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;

    bool ready() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    std::string path(const std::string& relative = "") const;

private:
    TempDir scratch_;
    std::string loop_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace qgtest
