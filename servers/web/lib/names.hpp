#pragma once

#include <string>
#include <string_view>

namespace qg::web {

// Checks a path a browser names, "/folder/name", before it is walked:
// every name in it must be one the reader's storage (FAT) can hold, and
// none may be "..". False with the owner's message when it is not.
bool check_path(std::string_view path, std::string& message);

// check_path, and the last name must suit a new file or folder: not a dot
// name (the listing would hide it) and short enough for FAT.
bool check_new_path(std::string_view path, std::string& message);

// True when text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace qg::web
