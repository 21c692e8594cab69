#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace inkemu {

// One character of a text: its code point and where its bytes start.
struct Character {
    std::uint32_t code;
    std::size_t offset;
};

// Decodes UTF-8; a byte that starts no valid sequence becomes U+FFFD.
std::vector<Character> decode_utf8(std::string_view text);

// The longest prefix of text of at most limit bytes that does not cut a
// UTF-8 sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit);

// One line of a laid-out text: characters [begin, end) and their width.
struct LineSpan {
    std::size_t begin;
    std::size_t end;
    int width;
};

// Breaks text into lines no wider than max_width: at every line feed, and
// between words where the next word would not fit. The spaces at a wrap
// belong to neither line; spaces inside a line are kept as they are. A word
// wider than the whole line is split between characters.
std::vector<LineSpan> wrap_lines(std::span<const Character> text, std::span<const int> advances, int max_width);

}  // namespace inkemu
