/*
 * Copies and deletes directory trees and reads small text files whole. copy_tree picks a helper by
 * file type, and for a directory it and copy_directory call each other once per level; remove_tree
 * recurses into itself. Symbolic links are recreated or unlinked as links, so their targets are
 * neither copied nor deleted. Failures come back as -1, and a failed copy leaves what it has
 * already written for the caller to remove.
 */
#include "update/tree.hpp"

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr std::size_t kCopyChunk = 32768;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_entry(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Child paths live on the heap: a deep tree must not exhaust the stack with
// one 4096-byte buffer per level.
std::unique_ptr<char[]> path_buffer() { return std::make_unique<char[]>(kPathSize); }

DirHandle open_directory(const char* path)
{
    // O_NOFOLLOW covers the time since the caller's lstat: a directory replaced by a link
    // meanwhile fails to open instead of leading the walk elsewhere.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // On success the stream owns fd and closedir closes it, so only a failure leaves fd to be
    // closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
        ::close(fd);
    return DirHandle(dir);
}

int copy_file(const char* source, const char* destination, mode_t mode)
{
    // O_NONBLOCK keeps the open from waiting for a writer should the path have become a FIFO since
    // copy_tree looked at it.
    UniqueFd from(::open(source, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!from)
        return -1;
    UniqueFd to(::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!to)
        return -1;
    auto chunk = std::make_unique<char[]>(kCopyChunk);
    for (;;) {
        ssize_t got = ::read(from.get(), chunk.get(), kCopyChunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        if (!write_all(to.get(), chunk.get(), static_cast<std::size_t>(got)))
            return -1;
    }
    if (::fsync(to.get()) != 0)
        return -1;
    // Closed explicitly because a write error may surface only here, and the destructor could not
    // return it.
    return to.close() ? 0 : -1;
}

int copy_link(const char* source, const char* destination)
{
    char target[kPathSize - 1];
    // readlink cuts a long target short without an error and adds no zero byte. A completely
    // filled buffer is therefore treated as too long, which also leaves room for the terminator.
    ssize_t length = ::readlink(source, target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
        return -1;
    target[length] = '\0';
    return ::symlink(target, destination) == 0 ? 0 : -1;
}

int copy_directory(const char* source, const char* destination, mode_t mode)
{
    if (::mkdir(destination, mode) != 0)
        return -1;
    DirHandle dir = open_directory(source);
    if (!dir)
        return -1;
    auto from = path_buffer();
    auto to = path_buffer();
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every round because the copying in between may have set it.
        errno = 0;
        struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr)
            return errno == 0 ? 0 : -1;
        if (is_dot_entry(entry->d_name))
            continue;
        if (join_path(from.get(), kPathSize, source, entry->d_name) != 0 ||
            join_path(to.get(), kPathSize, destination, entry->d_name) != 0 ||
            copy_tree(from.get(), to.get()) != 0)
            return -1;
    }
}

}  // namespace

int remove_tree(const char* path)
{
    struct stat st;
    if (::lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path) == 0 ? 0 : -1;

    // Closed by hand: a failing close fails the removal.
    DIR* raw = open_directory(path).release();
    if (raw == nullptr)
        return -1;
    int result = 0;
    auto child = path_buffer();
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(raw);
        if (entry == nullptr) {
            if (errno != 0)
                result = -1;
            break;
        }
        if (is_dot_entry(entry->d_name))
            continue;
        if (join_path(child.get(), kPathSize, path, entry->d_name) != 0 || remove_tree(child.get()) != 0)
            result = -1;
    }
    if (::closedir(raw) != 0)
        result = -1;
    // rmdir works only on an empty directory, so it is skipped once an entry has failed. The -1
    // then passes up through every parent, which stay in place too.
    if (result == 0 && ::rmdir(path) != 0)
        result = -1;
    return result;
}

int copy_tree(const char* source, const char* destination)
{
    struct stat st;
    if (::lstat(source, &st) != 0)
        return -1;
    mode_t mode = st.st_mode & 0777;
    if (S_ISLNK(st.st_mode))
        return copy_link(source, destination);
    if (S_ISDIR(st.st_mode))
        return copy_directory(source, destination, mode);
    if (S_ISREG(st.st_mode))
        return copy_file(source, destination, mode);
    // FIFOs, sockets and devices cannot be copied, and one of them fails the whole tree.
    return -1;
}

int read_small_file(const char* path, char* buffer, std::size_t capacity)
{
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return -1;
    // The size must stay below capacity to leave room for the zero byte: with a capacity of 64, a
    // file of 63 bytes fits and one of 64 is refused.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) >= capacity)
        return -1;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd.get(), buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file has shrunk since fstat, so the promised size can no longer be
        // reached.
        if (got <= 0)
            return -1;
        done += static_cast<std::size_t>(got);
    }
    buffer[size] = '\0';
    return std::memchr(buffer, '\0', size) == nullptr ? 0 : -1;
}

}  // namespace qg
