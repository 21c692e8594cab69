#include "text_fit.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

namespace qg {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void copy_text(char* out, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    std::size_t length = std::strlen(text);
    if (length > size - 1) {
        // text[length] is the first byte left out: back up to the start of
        // its character.
        length = size - 1;
        while (length > 0 && continuation(text[length]))
            --length;
    }
    std::memmove(out, text, length);
    out[length] = '\0';
}

void format_text(char* out, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> whole(length < 0 ? 1 : static_cast<std::size_t>(length) + 1, '\0');
    if (length >= 0)
        std::vsnprintf(whole.data(), whole.size(), format, again);
    va_end(again);
    copy_text(out, size, whole.data());
}

}  // namespace qg
