#pragma once

#include <string_view>

namespace qg {

enum class ReplaceResult {
    ok,
    create_failed,  // errno tells why
    open_failed,
    save_failed,
};

// Replaces final_path with text as one step: a unique temporary file made
// from temporary_template (in the same directory; its XXXXXX is filled in),
// written, flushed, synced to storage, closed and renamed over final_path.
// On any failure after the creation the temporary file is removed and the
// old file stays. Reports nothing: each kind of file has its own words.
ReplaceResult replace_file(char* temporary_template, const char* final_path, std::string_view text);

}  // namespace qg
