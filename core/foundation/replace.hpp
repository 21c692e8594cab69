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
// from temporary_template ("DIR/.name.XXXXXX", in final_path's folder; its
// XXXXXX is filled in), written, flushed, synced to storage, closed and
// renamed over final_path; then the folder is synced, so that the new file
// is what a power cut leaves. Temporary files of the same pattern that
// earlier saves left behind are removed first. On any failure after the
// creation the temporary file is removed and the old file stays, unless
// only the folder's sync failed. Reports nothing: each kind of file has its
// own words.
ReplaceResult replace_file(char* temporary_template, const char* final_path, std::string_view text);

}  // namespace qg
