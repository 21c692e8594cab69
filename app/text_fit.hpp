#pragma once

#include <cstdarg>
#include <cstddef>

namespace qg {

// Copies text into out (size bytes with the terminator), cut when it is
// longer, and never in the middle of a UTF-8 character.
void copy_text(char* out, std::size_t size, const char* text);

// printf into out, cut like copy_text. For texts that are only shown: the
// values they are built from stay whole.
[[gnu::format(printf, 3, 4)]] void format_text(char* out, std::size_t size, const char* format, ...);

// Copies text into out like copy_text; a text of more than characters
// UTF-8 characters keeps its beginning and, the larger part, its end, with
// an ellipsis between them: the end of a path tells folders apart. Only
// for texts that are shown.
void shorten_middle(char* out, std::size_t size, const char* text, std::size_t characters);

template <std::size_t N>
void copy_text(char (&out)[N], const char* text)
{
    copy_text(out, N, text);
}

}  // namespace qg
