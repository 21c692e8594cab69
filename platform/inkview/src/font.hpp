#pragma once

#include "framebuffer.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace inkemu {

// Where the fonts come from: Debian's fonts-dejavu-core.
inline constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu";
inline constexpr const char* kDefaultFontName = "DejaVuSans";
inline constexpr const char* kBoldFontName = "DejaVuSans-Bold";

// One rendered glyph: anti-aliased coverage and its placement against the
// pen position on the baseline.
struct Glyph {
    int left = 0;
    int top = 0;
    int advance = 0;
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> coverage;
};

struct FaceHandle;

// A typeface at one pixel size; glyphs are rendered once and kept.
class Face {
public:
    // Null when the font file cannot be found or read, or size is not
    // between 1 and 1000 pixels. name is a DejaVu face such as "DejaVuSans",
    // or a path to a font file.
    static std::unique_ptr<Face> open(std::string_view name, int size);
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    int size() const { return size_; }
    int ascender() const { return ascender_; }
    int line_height() const { return line_height_; }
    const Glyph& glyph(std::uint32_t code);

private:
    Face() = default;
    std::unique_ptr<FaceHandle> handle_;
    int size_ = 0;
    int ascender_ = 0;
    int line_height_ = 0;
    std::unordered_map<std::uint32_t, Glyph> glyphs_;
};

// How a text sits in its box; built from the drawing flags.
struct TextAlignment {
    int horizontal = 0;  // 0 left, 1 centre, 2 right
    int vertical = 0;    // 0 top, 1 middle, 2 bottom
};
TextAlignment alignment_from_flags(int flags);

// Draws text into box: line feeds kept, words wrapped at the box's width.
// Lines that do not fit the box's height are left out, except the first;
// no glyph is cut at the box. Returns how many lines were drawn.
int draw_text(Framebuffer& fb, Rect clip, Face& face, std::uint8_t level, Rect box, std::string_view text,
              TextAlignment alignment);

}  // namespace inkemu
