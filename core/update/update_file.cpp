/*
 * Creates the files of an update and makes its programs runnable, passing each failure to
 * report_error.
 */
#include "update/update_file.hpp"

#include "foundation/files.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr const char* kSaveFailed = "Cannot save update. Check free storage.";

}  // namespace

int write_update_file(const char* path, const void* bytes, std::size_t length)
{
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return report_error("Cannot create update file: %s", std::strerror(errno));

    bool ok = write_all(fd.get(), bytes, length);
    // The call stands left of && so that flushing and closing still happen after a failed write,
    // while ok keeps the earlier failure.
    ok = ::fsync(fd.get()) == 0 && ok;
    ok = fd.close() && ok;
    if (!ok)
        return report_error("%s", kSaveFailed);
    return 0;
}

int make_update_program(const char* path)
{
    int error = ::chmod(path, 0755) == 0 ? 0 : errno;
    bool modes_fixed = error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
    // The mode bits, not access(): FUSE drivers may answer every access
    // check with yes.
    struct stat st;
    constexpr mode_t kReadAndRun = 0555;
    // Every bit of the mask must be set: 0777 passes, while 0644 leaves only 0444 and is refused.
    // lstat keeps a symbolic link from counting as a regular file.
    if ((error == 0 || modes_fixed) && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & kReadAndRun) == kReadAndRun)
        return 0;
    return report_error("This storage cannot hold runnable update programs.");
}

}  // namespace qg
