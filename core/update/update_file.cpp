#include "update/update_file.hpp"

#include "foundation/files.hpp"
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

    bool ok = write_all(fd.get(), bytes, length);
    ok = ::fsync(fd.get()) == 0 && ok;
    ok = fd.close() && ok;
    if (!ok)
        return report_error("%s", kSaveFailed);
    return 0;
}

}  // namespace qg
