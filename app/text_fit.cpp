/*
 * Fits text into fixed buffers, counting bytes for the buffer and characters for the display.
 * Every path ends in copy_text, which makes the final cut and writes the terminator, so a text
 * already shortened or formatted is still held to the buffer's size.
 */
#include "text_fit.hpp"

#include "messages.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qg {

namespace {

// Continuation bytes have the form 10xxxxxx: 0xA9 masks to 0x80, while the lead byte 0xC3 masks to
// 0xC0.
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
        // For "aé" (61 C3 A9) and size 3, length starts at 2, on A9, and backs up to 1, so only
        // "a" is copied.
        while (length > 0 && continuation(text[length]))
            --length;
    }
    // memmove, unlike memcpy, allows text to overlap out.
    std::memmove(out, text, length);
    out[length] = '\0';
}

void shorten_middle(char* out, std::size_t size, const char* text, std::size_t characters)
{
    std::size_t length = std::strlen(text);
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (!continuation(text[i]))
            ++count;
    if (count <= characters || characters == 0) {
        copy_text(out, size, text);
        return;
    }
    // One character is set aside for the ellipsis: a limit of 21 leaves 20, split into 8 and 12.
    const std::size_t head = (characters - 1) * 2 / 5;
    const std::size_t tail = characters - 1 - head;
    // Byte offsets of the first character left out and of the first one of
    // the end that is kept.
    std::size_t head_end = 0;
    std::size_t tail_begin = 0;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (continuation(text[i]))
            continue;
        if (seen == head)
            head_end = i;
        if (seen == count - tail)
            tail_begin = i;
        ++seen;
    }
    // With a limit of 1, seen never equals count inside the loop; tail_begin would stay 0 and the
    // whole text would be appended.
    if (tail == 0)
        tail_begin = length;
    std::string shown(text, head_end);
    shown += text::kEllipsis;
    shown.append(text + tail_begin, length - tail_begin);
    copy_text(out, size, shown.c_str());
}

void format_text(char* out, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs its own copy.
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
