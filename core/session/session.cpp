#include "session/session.hpp"

#include "foundation/paths.hpp"
#include "foundation/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qg {

void format_user_dir(char (&dir)[kUserDirSize])
{
    std::snprintf(dir, sizeof dir, "/tmp/quillgate-%lu", static_cast<unsigned long>(::geteuid()));
}

int ensure_user_dir(char (&dir)[kUserDirSize])
{
    format_user_dir(dir);
    return ensure_private_dir(dir);
}

namespace {

void release_lock(Session& session)
{
    ::close(session.lock_fd);
    session.lock_fd = -1;
}

}  // namespace

int open_session(Settings& settings, Session& session)
{
    session = Session{0, 0, 0, -1};

    char base[kUserDirSize];
    if (ensure_user_dir(base) != 0)
        return -1;

    char lock_path[kPathSize];
    if (join_path(lock_path, base, "lock") != 0)
        return -1;
    // Never inherited by a server program; supervising children keep their
    // copy (they do not exec), so the lock outlives a crashed owner only as
    // long as something of its services is left.
    session.lock_fd = ::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (session.lock_fd < 0)
        return report_error("open lock: %s", std::strerror(errno));
    if (::flock(session.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        release_lock(session);
        return report_error("another Quillgate session is running");
    }

    if (join_path(settings.runtime_dir, base, "session.XXXXXX") != 0 || ::mkdtemp(settings.runtime_dir) == nullptr) {
        settings.runtime_dir[0] = '\0';  // names no directory
        release_lock(session);
        return report_error("cannot create private session directory");
    }

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        release_lock(session);
        return report_error("kernel lacks child subreaper support");
    }
    return 0;
}

}  // namespace qg
