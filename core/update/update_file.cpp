#include "update/update_file.hpp"

#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

    const char* data = static_cast<const char*>(bytes);
    bool ok = true;
    while (length > 0) {
        ssize_t written = ::write(fd.get(), data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    ok = ::fsync(fd.get()) == 0 && ok;
    ok = fd.close() && ok;
    if (!ok)
        return report_error("%s", kSaveFailed);
    return 0;
}

}  // namespace qg
