/*
 * Turns a file mode and a broken-down time into the text columns of a long directory listing. The
 * two public functions share no state and depend only on their arguments.
 */
#include "ls_columns.hpp"

#include <cstdio>
#include <sys/stat.h>

namespace qg::listing {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char type_letter(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return '-';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '?';
    }
}

}  // namespace

std::string mode_text(mode_t mode)
{
    std::string text(10, '-');
    text[0] = type_letter(mode);
    const char* letters = "rwxrwxrwx";
    // Bit 0400 shifted right by i belongs to place 1 + i, so 0640 sets places 1, 2 and 4:
    // "-rw-r-----".
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i))
            text[1 + i] = letters[i];
    // The special bits come after the loop because they overwrite the execute places; a capital
    // keeps a missing execute bit visible.
    if (mode & S_ISUID)
        text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        text[9] = (mode & S_IXOTH) ? 't' : 'T';
    return text;
}

std::string date_text(const struct tm& when, bool recent)
{
    // A month outside 0 to 11 must not index the table.
    const char* month = when.tm_mon >= 0 && when.tm_mon < 12 ? kMonths[when.tm_mon] : "???";
    char text[32];
    if (recent)
        std::snprintf(text, sizeof text, "%s %2d %02d:%02d", month, when.tm_mday, when.tm_hour, when.tm_min);
    else
        std::snprintf(text, sizeof text, "%s %2d  %d", month, when.tm_mday, when.tm_year + 1900);
    return text;
}

}  // namespace qg::listing
