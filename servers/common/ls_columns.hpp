#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>

namespace qg::listing {

// Half a year: newer dates show the time of day, older ones the year.
inline constexpr std::time_t kHalfYear = 182L * 24 * 3600;

// The permission column of "ls -l", as "drwxr-sr-x": the type letter, then
// three rwx triplets with s/S for the set-id bits and t/T for the sticky bit.
std::string mode_text(mode_t mode);

// The date column of "ls -l": "Mon dd HH:MM" for a recent time and
// "Mon dd  YYYY" otherwise. Month names are English whatever the locale,
// as the listing parsers of clients expect.
std::string date_text(const struct tm& when, bool recent);

}  // namespace qg::listing
