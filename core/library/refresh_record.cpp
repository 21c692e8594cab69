/*
 * Keeps the latest library refresh as one line of five fields: kind, changes, start, end and
 * result. Writing goes through replace_file, so a reader finds the old line or the new one, not a
 * mixture. Reading accepts the line only when all five fields parse and both words are known. The
 * enums' values index the word tables for the file and the text tables for people, so the four
 * tables must keep the enumerators' order.
 */
#include "library/refresh_record.hpp"

#include "foundation/paths.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "library/refresh_texts.hpp"
#include "session/session.hpp"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace qg {

namespace {

// These words are the file format: changing one makes records already written unreadable. Each
// must stay free of blanks and within 15 characters, the width sscanf allows in
// read_refresh_record.
constexpr std::array<std::string_view, 3> kKindWords = {"app", "exit", "automatic"};
constexpr std::array<std::string_view, 4> kResultWords = {"running", "finished", "failed", "timed-out"};
constexpr std::array<const char*, 3> kKindTexts = {text::kRefreshByApp, text::kRefreshAtExit,
                                                   text::kRefreshAutomatic};
constexpr std::array<const char*, 4> kResultTexts = {text::kRefreshResultRunning, text::kRefreshResultFinished,
                                                     text::kRefreshResultFailed, text::kRefreshResultTimedOut};

template <typename Enum, std::size_t N>
bool word_of(std::string_view word, const std::array<std::string_view, N>& words, Enum& out)
{
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) {
            out = static_cast<Enum>(i);
            return true;
        }
    return false;
}

bool record_path(char (&path)[kPathSize])
{
    char dir[kUserDirSize];
    format_user_dir(dir);
    return fits_path(path, dir, kRefreshRecordName);
}

}  // namespace

int write_refresh_record(const RefreshRecord& record)
{
    char dir[kUserDirSize], path[kPathSize], temporary[kPathSize];
    if (ensure_user_dir(dir) != 0 || join_path(path, dir, kRefreshRecordName) != 0 ||
        join_path(temporary, dir, ".library-refresh.XXXXXX") != 0)
        return -1;
    // The longest line fits: words of 9 and 9, numbers of 10, 20 and 20 characters, four blanks
    // and the newline make 73.
    char line[128];
    int length = std::snprintf(line, sizeof line, "%s %" PRIu32 " %" PRId64 " %" PRId64 " %s\n",
                               kKindWords[static_cast<std::size_t>(record.kind)].data(), record.changes,
                               record.started, record.ended,
                               kResultWords[static_cast<std::size_t>(record.result)].data());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line ||
        replace_file(temporary, path, std::string_view(line, static_cast<std::size_t>(length))) != ReplaceResult::ok)
        return report_error("cannot record the library refresh: %s", std::strerror(errno));
    return 0;
}

bool read_refresh_record(RefreshRecord& record)
{
    char path[kPathSize];
    if (!record_path(path))
        return false;
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char line[128];
    // One byte stays free for the NUL that sscanf needs. A missing or empty file counts as no
    // record.
    ssize_t got = fd ? ::read(fd.get(), line, sizeof line - 1) : -1;
    if (got <= 0)
        return false;
    line[got] = '\0';
    char kind[16], result[16];
    // Parsed into a local, so that a bad field leaves the caller's record as it was.
    RefreshRecord read;
    if (std::sscanf(line, "%15s %" SCNu32 " %" SCNd64 " %" SCNd64 " %15s", kind, &read.changes, &read.started,
                    &read.ended, result) != 5 ||
        !word_of(kind, kKindWords, read.kind) || !word_of(result, kResultWords, read.result))
        return false;
    record = read;
    return true;
}

void describe_refresh(const RefreshRecord& record, char* out, std::size_t size)
{
    // The question mark stays when localtime_r cannot convert the time.
    char when[32] = "?";
    std::time_t started = static_cast<std::time_t>(record.started);
    std::tm local;
    if (::localtime_r(&started, &local) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    // kRefreshChanges brings its own leading comma, so an empty string leaves no gap: "automatic,
    // 3 changes: finished" but "from the app: finished".
    char changes[32] = "";
    if (record.kind == RefreshKind::automatic)
        std::snprintf(changes, sizeof changes, text::kRefreshChanges, record.changes);
    std::snprintf(out, size, text::kLastRefreshFact, when, kKindTexts[static_cast<std::size_t>(record.kind)],
                  changes, kResultTexts[static_cast<std::size_t>(record.result)]);
}

}  // namespace qg
