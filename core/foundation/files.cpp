/*
 * Reads and writes on raw descriptors, carrying on after short transfers. read_line and write_all
 * work on a descriptor the caller owns and leave it open. copy_small_file opens both ends itself,
 * lets copy_contents move the data through write_all, and removes the destination if any step up
 * to the final close fails.
 */
#include "foundation/files.hpp"

#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

long read_line(int fd, char* buffer, std::size_t size, int wait_ms)
{
    std::size_t used = 0;
    while (used < size) {
        pollfd ready = {fd, POLLIN, 0};
        // The wait starts afresh for each piece, so a peer that sends slowly can take longer than
        // wait_ms in all.
        if (::poll(&ready, 1, wait_ms) != 1)
            return -1;
        ssize_t n = ::read(fd, buffer + used, size - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        used += static_cast<std::size_t>(n);
        // The buffer gets no terminator: "abc\n" returns 3 with the line feed still at index 3,
        // and bytes that came after it lie behind it.
        if (const void* end = std::memchr(buffer, '\n', used))
            return static_cast<const char*>(end) - buffer;
    }
    return -1;
}

bool write_all(int fd, const void* data, std::size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = ::write(fd, next, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

namespace {

// Copies until end of file; false on a read or write error, on an empty
// source when data is required, or when the source grew past the limit.
bool copy_contents(int from, int to, bool require_data)
{
    char chunk[4096];
    long total = 0;
    for (;;) {
        ssize_t got = ::read(from, chunk, sizeof chunk);
        if (got < 0)
            return false;
        if (got == 0)
            return !(require_data && total == 0);
        total += got;
        // The size checked before the copy was only a snapshot; counting here holds the limit for
        // a file that grows meanwhile.
        if (total > kSmallFileLimit)
            return false;
        if (!write_all(to, chunk, static_cast<std::size_t>(got)))
            return false;
    }
}

}  // namespace

int copy_small_file(const char* source, const char* destination, bool require_data)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG check below
    // then turns it down.
    UniqueFd from(::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from)
        return report_error("open %s: %s", source, std::strerror(errno));

    struct stat st;
    if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSmallFileLimit)
        return report_error("%s must be a regular file of at most 1 MiB", source);

    UniqueFd to(::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to)
        return report_error("open %s: %s", destination, std::strerror(errno));

    bool ok = copy_contents(from.get(), to.get(), require_data);
    // The call stands left of && so that it runs even after a failed copy; the same goes for
    // close, whose error also counts as a failed copy.
    ok = ::fsync(to.get()) == 0 && ok;
    ok = to.close() && ok;
    if (!ok) {
        ::unlink(destination);
        return report_error("copy failed: %s", source);
    }
    return 0;
}

}  // namespace qg
