#include "session/session.hpp"

#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "update/tree.hpp"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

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

// A session folder of ours: a real folder of that name and owner, never a
// link.
struct SessionFolder {
    std::string path;
    timespec changed;
};

// Newest first.
std::vector<SessionFolder> session_folders(const char* base)
{
    std::vector<SessionFolder> found;
    DIR* dir = ::opendir(base);
    if (dir == nullptr)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        char path[kPathSize];
        struct stat st;
        if (std::strncmp(entry->d_name, "session.", 8) == 0 && join_path(path, base, entry->d_name) == 0 &&
            ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            found.push_back({path, st.st_mtim});
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const SessionFolder& a, const SessionFolder& b) {
        return a.changed.tv_sec != b.changed.tv_sec ? a.changed.tv_sec > b.changed.tv_sec
                                                    : a.changed.tv_nsec > b.changed.tv_nsec;
    });
    return found;
}

// /tmp is the reader's memory, and a reader that is never switched off
// never clears it: of the sessions that have ended (every other one, while
// the lock is held), only the newest keep their logs.
void prune_ended_sessions(const char* base, const char* current)
{
    std::size_t kept = 0;
    for (const SessionFolder& folder : session_folders(base))
        if (folder.path != current && ++kept > kKeptEndedSessions)
            remove_tree(folder.path.c_str());
}

}  // namespace

bool newest_session_dir(char (&path)[kPathSize])
{
    char base[kUserDirSize];
    format_user_dir(base);
    std::vector<SessionFolder> folders = session_folders(base);
    if (folders.empty())
        return false;
    std::snprintf(path, sizeof path, "%s", folders.front().path.c_str());
    return true;
}

bool running_session_dir(char (&path)[kPathSize])
{
    char base[kUserDirSize];
    char lock_path[kPathSize];
    format_user_dir(base);
    if (join_path(lock_path, base, "lock") != 0)
        return false;
    int fd = ::open(lock_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock is refused exactly while an owner holds the session.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held && newest_session_dir(path);
}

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

    prune_ended_sessions(base, settings.runtime_dir);

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        release_lock(session);
        return report_error("kernel lacks child subreaper support");
    }
    return 0;
}

}  // namespace qg
