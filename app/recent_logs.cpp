#include "recent_logs.hpp"

#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"
#include "services/service_table.hpp"
#include "session/session.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr int kLines = 20;
// Enough for 20 lines of any of the logs; a longer line loses its start.
constexpr std::size_t kTailBytes = 4096;

// The last lines of the regular file at path, or false when there is none.
bool read_tail(const char* path, char (&buffer)[kTailBytes], std::string_view& tail)
{
    // Not blocking on a FIFO, not following a link: the logs are ours only
    // while nobody else put something in their place.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    off_t start = st.st_size > static_cast<off_t>(kTailBytes) ? st.st_size - static_cast<off_t>(kTailBytes) : 0;
    ssize_t got = ::pread(fd.get(), buffer, kTailBytes, start);
    if (got < 0)
        return false;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    // A line cut by the start of the read is left out.
    if (start > 0) {
        std::size_t line_end = text.find('\n');
        text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
    }
    std::size_t begin = text.size();
    // The last line may lack its line feed; it counts all the same.
    std::size_t search = text.ends_with('\n') ? text.size() - 1 : text.size();
    for (int line = 0; line < kLines && begin > 0; ++line) {
        std::size_t feed = search == 0 ? std::string_view::npos : text.rfind('\n', search - 1);
        begin = feed == std::string_view::npos ? 0 : feed + 1;
        search = feed == std::string_view::npos ? 0 : feed;
    }
    tail = text.substr(begin);
    return true;
}

void write_log(std::FILE* out, const char* path)
{
    char buffer[kTailBytes];
    std::string_view tail;
    if (!read_tail(path, buffer, tail)) {
        std::fprintf(out, "Log %s: none\n", path);
        return;
    }
    std::fprintf(out, "Log %s, last lines:\n", path);
    std::fwrite(tail.data(), 1, tail.size(), out);
    if (!tail.empty() && !tail.ends_with('\n'))
        std::fputc('\n', out);
}

}  // namespace

void write_recent_logs(std::FILE* out)
{
    char base[kUserDirSize];
    format_user_dir(base);
    char path[kPathSize];
    if (join_path(path, base, "controller.log") == 0)
        write_log(out, path);
    char session[kPathSize];
    if (!newest_session_dir(session))
        return;
    for (const ServiceRow& row : kServices) {
        char name[32];
        std::snprintf(name, sizeof name, "%s.log", row.word);
        if (join_path(path, session, name) == 0)
            write_log(out, path);
    }
}

}  // namespace qg
