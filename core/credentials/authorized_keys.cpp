#include "credentials/authorized_keys.hpp"

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

// Where the scan stands within the current line.
enum class LineState { leading_blanks, decided };

}  // namespace

unsigned count_authorized_keys(const Settings& settings)
{
    char path[kPathSize];
    if (!fits_path(path, settings.state_dir, "authorized_keys"))
        return 0;
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSmallFileLimit)
        return 0;

    // Lines are judged by their first non-blank byte, so a line of any
    // length counts once and the file is read in fixed pieces.
    unsigned count = 0;
    LineState state = LineState::leading_blanks;
    char piece[8192];
    for (;;) {
        ssize_t got = ::read(fd.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = piece[i];
            if (c == '\n') {
                state = LineState::leading_blanks;
            } else if (state == LineState::leading_blanks && c != ' ' && c != '\t') {
                // A NUL ends the text of a line as a C reader would see it.
                if (c != '#' && c != '\r' && c != '\0')
                    ++count;
                state = LineState::decided;
            }
        }
    }
    return count;
}

}  // namespace qg
