#include "bounded_log.hpp"

#include "record_lock.hpp"

#include "foundation/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::servers {

namespace {

struct LogFile {
    bool prepared = false;
    bool regular = false;
    // A descriptor of our own that may read: standard error is write-only.
    // -1 when the log cannot be reopened; then lines past the cap are
    // dropped instead of cutting the middle.
    int readable = -1;
};

LogFile log_file;

void prepare()
{
    log_file.prepared = true;
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    log_file.regular = true;
    // After a cut the file is shorter than the shared offset; appending
    // keeps every writer, ours or not, at the end.
    int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) == 0)
        ::fcntl(STDERR_FILENO, F_SETFL, flags | O_APPEND);
    int fd = ::open("/proc/self/fd/2", O_RDWR | O_CLOEXEC);
    struct stat again;
    if (fd >= 0 && (::fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0 && fd <= STDERR_FILENO) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    log_file.readable = fd;
}

bool lock(short type) { return lock_whole_file(STDERR_FILENO, type); }

bool read_at(int fd, off_t offset, std::string& out, std::size_t length)
{
    out.resize(length);
    if (::lseek(fd, offset, SEEK_SET) != offset)
        return false;
    std::size_t done = 0;
    while (done < length) {
        ssize_t got = ::read(fd, out.data() + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Keeps the whole lines of the first kLogHead bytes and of the last
// kLogKept bytes, with the marker between them.
bool cut_middle(off_t size)
{
    int fd = log_file.readable;
    std::string head, tail;
    if (!read_at(fd, 0, head, kLogHead) || !read_at(fd, size - static_cast<off_t>(kLogKept), tail, kLogKept))
        return false;
    std::size_t head_end = head.rfind('\n');
    head_end = head_end == std::string::npos ? 0 : head_end + 1;
    std::size_t tail_start = tail.find('\n');
    tail_start = tail_start == std::string::npos ? tail.size() : tail_start + 1;
    std::string rest(kLogCutMarker);
    rest.append(tail, tail_start);
    off_t at = static_cast<off_t>(head_end);
    return ::lseek(fd, at, SEEK_SET) == at && qg::write_all(fd, rest.data(), rest.size()) &&
           ::ftruncate(fd, at + static_cast<off_t>(rest.size())) == 0;
}

}  // namespace

void write_log(std::string_view line)
{
    if (!log_file.prepared)
        prepare();
    if (!log_file.regular) {
        qg::write_all(STDERR_FILENO, line.data(), line.size());
        return;
    }
    bool locked = lock(F_WRLCK);
    struct stat st;
    bool room = ::fstat(STDERR_FILENO, &st) == 0 &&
                (static_cast<std::size_t>(st.st_size) + line.size() <= kLogCap ||
                 (log_file.readable >= 0 && line.size() < kLogCap - kLogHead - kLogKept - kLogCutMarker.size() &&
                  cut_middle(st.st_size)));
    if (room)
        qg::write_all(STDERR_FILENO, line.data(), line.size());
    if (locked)
        lock(F_UNLCK);
}

void write_log_line(std::string_view prefix, const char* format, va_list args)
{
    char text[1024];
    std::size_t head = std::min(prefix.size(), sizeof text - 2);
    prefix.copy(text, head);
    int length = std::vsnprintf(text + head, sizeof text - head - 1, format, args);
    std::size_t size = length < 0 ? head : std::min(head + static_cast<std::size_t>(length), sizeof text - 2);
    text[size] = '\n';
    write_log(std::string_view(text, size + 1));
}

void write_log_lines(std::vector<std::string>& lines)
{
    for (std::string& line : lines) {
        line += '\n';
        write_log(line);
    }
    lines.clear();
}

}  // namespace qg::servers
