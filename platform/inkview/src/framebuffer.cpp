/*
 * Draws rectangles, borders, images and glyph coverage into an 8-bit grey picture and reduces grey
 * levels to those the panel has. The drawing functions cut their area to the clip and to the
 * picture's bounds before they touch pixels, and this is what keeps the raw row pointers in range.
 * Callers may therefore place things partly or wholly outside the picture.
 */
#include "framebuffer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace inkemu {

Rect intersect(Rect a, Rect b)
{
    int left = std::max(a.x, b.x);
    int top = std::max(a.y, b.y);
    int right = std::min(a.x + a.w, b.x + b.w);
    int bottom = std::min(a.y + a.h, b.y + b.h);
    // Rectangles that merely touch, such as columns 0 to 9 and 10 to 19, share no pixel. The
    // all-zero result makes the callers' row loops do nothing.
    if (right <= left || bottom <= top)
        return {};
    return {left, top, right - left, bottom - top};
}

std::uint8_t grey_of(int colour)
{
    int red = (colour >> 16) & 0xFF;
    int green = (colour >> 8) & 0xFF;
    int blue = colour & 0xFF;
    // The weights add up to 1000 and the 500 rounds: pure red gives (76245 + 500) / 1000 = 76, and
    // white stays 255.
    return static_cast<std::uint8_t>((red * 299 + green * 587 + blue * 114 + 500) / 1000);
}

void Framebuffer::reset(int w, int h, std::uint8_t level)
{
    width = std::max(w, 0);
    height = std::max(h, 0);
    pixels.assign(static_cast<std::size_t>(width) * height, level);
}

void fill(Framebuffer& fb, Rect clip, Rect area, std::uint8_t level)
{
    Rect r = intersect(intersect(area, clip), fb.bounds());
    for (int y = r.y; y < r.y + r.h; ++y)
        std::memset(fb.row(y) + r.x, level, static_cast<std::size_t>(r.w));
}

void outline(Framebuffer& fb, Rect clip, Rect area, int thickness, std::uint8_t level)
{
    if (area.empty())
        return;
    // The border grows inwards and is no thicker than the area itself: thickness 6 on a 10 x 4
    // area becomes 4 and fills it.
    int t = std::min({thickness, area.w, area.h});
    fill(fb, clip, {area.x, area.y, area.w, t}, level);
    fill(fb, clip, {area.x, area.y + area.h - t, area.w, t}, level);
    fill(fb, clip, {area.x, area.y, t, area.h}, level);
    fill(fb, clip, {area.x + area.w - t, area.y, t, area.h}, level);
}

void dim(Framebuffer& fb, Rect clip, Rect area, std::uint8_t level)
{
    Rect r = intersect(intersect(area, clip), fb.bounds());
    for (int y = r.y; y < r.y + r.h; ++y) {
        std::uint8_t* p = fb.row(y) + r.x;
        // Adding 1 rounds up, so repeated dimming towards white arrives there: 254 becomes 255,
        // where rounding down would stay at 254.
        for (int x = 0; x < r.w; ++x)
            p[x] = static_cast<std::uint8_t>((p[x] + level + 1) / 2);
    }
}

namespace {

// The part of an image placed at (x, y) that survives the clip, as the
// image's first column and row and the target rectangle.
struct Placement {
    int first_column;
    int first_row;
    Rect target;
};

Placement place(const Framebuffer& fb, Rect clip, int x, int y, const GreyImage& image)
{
    Rect target = intersect(intersect({x, y, image.width, image.height}, clip), fb.bounds());
    // An image placed at x = -3 has its target at column 0 and so starts with its own column 3.
    // With nothing left to draw, the offsets mean nothing, but the target's zero height keeps them
    // from being used.
    return {target.x - x, target.y - y, target};
}

}  // namespace

void copy_image(Framebuffer& fb, Rect clip, int x, int y, const GreyImage& image)
{
    Placement p = place(fb, clip, x, y, image);
    for (int row = 0; row < p.target.h; ++row)
        std::memcpy(fb.row(p.target.y + row) + p.target.x,
                    image.pixels + static_cast<std::size_t>(p.first_row + row) * image.stride + p.first_column,
                    static_cast<std::size_t>(p.target.w));
}

void blend_coverage(Framebuffer& fb, Rect clip, int x, int y, const GreyImage& coverage, std::uint8_t level)
{
    Placement p = place(fb, clip, x, y, coverage);
    for (int row = 0; row < p.target.h; ++row) {
        const std::uint8_t* alpha =
            coverage.pixels + static_cast<std::size_t>(p.first_row + row) * coverage.stride + p.first_column;
        std::uint8_t* dst = fb.row(p.target.y + row) + p.target.x;
        for (int column = 0; column < p.target.w; ++column) {
            int a = alpha[column];
            if (a == 0)
                continue;
            // A weighted mean, rounded by the 127: coverage 255 gives exactly level, and black at
            // coverage 128 over white gives 127.
            dst[column] = static_cast<std::uint8_t>((level * a + dst[column] * (255 - a) + 127) / 255);
        }
    }
}

void quantize_to_panel(std::span<const std::uint8_t> from, std::span<std::uint8_t> to)
{
    static const std::array<std::uint8_t, 256> levels = [] {
        std::array<std::uint8_t, 256> table{};
        // The levels are 17 apart: 8 goes to 0 and 9 to 17. A level already in the set maps to
        // itself, so quantizing twice changes nothing.
        for (int i = 0; i < 256; ++i)
            table[i] = static_cast<std::uint8_t>((i + 8) / 17 * 17);
        return table;
    }();
    // Pixels are mapped one by one, so both spans may be the same memory, as in composed_screen.
    std::size_t n = std::min(from.size(), to.size());
    for (std::size_t i = 0; i < n; ++i)
        to[i] = levels[from[i]];
}

}  // namespace inkemu
