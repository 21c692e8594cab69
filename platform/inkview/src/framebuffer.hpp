#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace inkemu {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;

    bool empty() const { return w <= 0 || h <= 0; }
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

Rect intersect(Rect a, Rect b);

inline constexpr std::uint8_t kWhite = 255;
inline constexpr std::uint8_t kBlack = 0;

// The panel's grey level for a 0xRRGGBB colour.
std::uint8_t grey_of(int colour);

// One grey level per pixel, rows top to bottom.
struct Framebuffer {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    void reset(int w, int h, std::uint8_t level);
    Rect bounds() const { return {0, 0, width, height}; }
    std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width; }
};

// A grey picture drawn onto a framebuffer: either copied (opaque) or, as
// coverage from 0 to 255, blended in one grey level.
struct GreyImage {
    int width = 0;
    int height = 0;
    int stride = 0;
    const std::uint8_t* pixels = nullptr;
};

// Every drawing operation stays inside clip and the framebuffer.
void fill(Framebuffer& fb, Rect clip, Rect area, std::uint8_t level);
void outline(Framebuffer& fb, Rect clip, Rect area, int thickness, std::uint8_t level);
// Moves every pixel half way towards level.
void dim(Framebuffer& fb, Rect clip, Rect area, std::uint8_t level);
void copy_image(Framebuffer& fb, Rect clip, int x, int y, const GreyImage& image);
void blend_coverage(Framebuffer& fb, Rect clip, int x, int y, const GreyImage& coverage, std::uint8_t level);

// What an e-ink panel can show: 16 evenly spaced grey levels.
void quantize_to_panel(std::span<const std::uint8_t> from, std::span<std::uint8_t> to);

}  // namespace inkemu
