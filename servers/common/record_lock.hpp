#pragma once

#include <cerrno>
#include <fcntl.h>

namespace qg::servers {

// Waits for a record lock of type (F_RDLCK, F_WRLCK, F_UNLCK) on the whole
// of fd. Record locks, not flock: the FTP server's sandbox allows fcntl
// only. They belong to a process, so they order the writes of a server's
// processes, which share one open file.
inline bool lock_whole_file(int fd, short type)
{
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLKW, &region) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

}  // namespace qg::servers
