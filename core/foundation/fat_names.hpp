#pragma once

#include <string_view>

namespace qg {

// The reader's user storage is FAT: a folder answers to its name in any
// case and, under the kernel's driver, to its 8.3 short name ("QUILLG~1"),
// and FUSE drivers give every spelling an inode number of its own. A guard
// that must hold however a client spells a path compares names the way FAT
// looks them up, and errs towards a match.

// True when a lookup of typed may reach the entry stored as stored: equal
// but for ASCII case, or a short name that FAT may have given it.
bool fat_may_name(std::string_view typed, std::string_view stored);

// True when a lookup of typed may reach an entry whose stored name starts
// with prefix (and is longer than it).
bool fat_may_name_prefixed(std::string_view typed, std::string_view prefix);

}  // namespace qg
