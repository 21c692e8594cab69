/*
 * Decodes UTF-8, cuts byte strings at character boundaries and breaks decoded text into lines.
 * wrap_lines expects the characters from decode_utf8 with one advance for each, in the same order.
 * Its spans count characters, and Character::offset leads from there back to the bytes.
 */
#include "text_layout.hpp"

namespace inkemu {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_space(std::uint32_t code) { return code == ' ' || code == '\t'; }

}  // namespace

std::vector<Character> decode_utf8(std::string_view text)
{
    std::vector<Character> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length; 0 marks a byte that cannot start a sequence.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        std::uint32_t code = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            valid = continuation(next);
            // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            // Moves on by one byte only, so a valid character right after a broken sequence is
            // kept: E2 41 gives U+FFFD and "A".
            out.push_back({kReplacement, i});
            ++i;
            continue;
        }
        out.push_back({code, i});
        i += length;
    }
    return out;
}

std::size_t utf8_prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t end = limit;
    // text[end] is the first byte left out. If it continues a character, the cut moves back to
    // that character's lead byte; "é" with a limit of 1 gives 0.
    while (end > 0 && continuation(static_cast<unsigned char>(text[end])))
        --end;
    return end;
}

std::vector<LineSpan> wrap_lines(std::span<const Character> text, std::span<const int> advances, int max_width)
{
    std::vector<LineSpan> lines;
    const std::size_t n = text.size();
    std::size_t start = 0;
    while (start < n) {
        int width = 0;
        bool has_break = false;
        LineSpan at_break{};
        std::size_t j = start;
        for (;;) {
            if (j == n || text[j].code == '\n') {
                lines.push_back({start, j, width});
                // Steps over the line feed. One at the very end of the text adds no empty line
                // after it.
                start = j + 1;
                break;
            }
            if (is_space(text[j].code)) {
                // Only the first space of a run sets the break, so the recorded width excludes the
                // spaces that a wrap drops.
                if (j > start && !is_space(text[j - 1].code)) {
                    has_break = true;
                    at_break = {start, j, width};
                }
                width += advances[j];
                ++j;
                continue;
            }
            // Stays inside the span but adds no width.
            if (text[j].code == '\r') {
                ++j;
                continue;
            }
            // j > start lets every line take at least one character, even one wider than
            // max_width; without it the loop would not end.
            if (j > start && width + advances[j] > max_width) {
                if (has_break) {
                    lines.push_back(at_break);
                    // Goes back to the break and past its spaces. With advances of 10 and a width
                    // of 50, "abc def" overflows at "e": the line is characters 0 to 3, 30 wide,
                    // and the next starts at "d".
                    j = at_break.end;
                    while (j < n && is_space(text[j].code))
                        ++j;
                } else {
                    lines.push_back({start, j, width});
                }
                start = j;
                break;
            }
            width += advances[j];
            ++j;
        }
    }
    return lines;
}

}  // namespace inkemu
