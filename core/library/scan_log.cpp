/*
 * Gives a scan a new, empty log under a fixed name and returns its descriptor, which the caller
 * must close. The log is created under a temporary name in the same folder and renamed over the
 * old one, so a process still writing the old log keeps its own file and cannot mix lines into the
 * new one.
 */
#include "library/scan_log.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "library/refresh_texts.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr char kTemporaryLog[] = ".library-scan.XXXXXX";

// Moves fd off 0, 1 and 2, where the monitor's standard streams go.
bool keep_above_standard_streams(UniqueFd& fd)
{
    int above = above_standard_streams(fd.get());
    if (above < 0) {
        report_error(text::kCannotRetainLog, std::strerror(errno));
        return false;
    }
    if (above != fd.get())
        fd.reset(above);
    return true;
}

}  // namespace

int fresh_scan_log(const char* root, const char* name)
{
    char path[kPathSize];
    if (join_path(path, root, name) != 0)
        return -1;
    // Opened first to refuse a link or anything but a regular file there.
    UniqueFd existing(::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!existing)
        return report_error(text::kCannotOpenLog, name, std::strerror(errno));
    if (!keep_above_standard_streams(existing))
        return -1;
    struct stat st;
    // O_NONBLOCK keeps the open from hanging on a FIFO or a device, so that this check can turn it
    // down.
    if (::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return report_error("%s", text::kLogNotRegular);

    char temporary[kPathSize];
    if (join_path(temporary, root, kTemporaryLog) != 0)
        return -1;
    UniqueFd log(::mkostemp(temporary, O_CLOEXEC));
    // Saved because the close in existing.reset() may overwrite errno before the report.
    int created_errno = errno;
    existing.reset();
    if (!log)
        return report_error(text::kCannotCreateLog, std::strerror(created_errno));
    if (::rename(temporary, path) != 0) {
        int rename_errno = errno;
        log.reset();
        ::unlink(temporary);
        return report_error(text::kCannotReplaceLog, std::strerror(rename_errno));
    }
    // A failure from here on leaves the new, empty log in place of the old.
    if (!keep_above_standard_streams(log))
        return -1;
    return log.release();
}

}  // namespace qg
