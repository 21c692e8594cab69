/*
 * Draws named pictures from geometry instead of stored bitmaps. An icon is a function that tells
 * whether a point of the unit square, with y pointing down, is inked, and it is put together from
 * strokes, rings, discs, boxes and triangles. draw_icon finds the function by name, tests 16
 * points in each pixel of the centred square and turns the number of hits into a grey level, so
 * one shape serves different sizes.
 */
#include "icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace inkemu {

namespace {

struct Point {
    double x;
    double y;
};

double distance_to_segment(Point p, Point a, Point b)
{
    double dx = b.x - a.x;
    double dy = b.y - a.y;
    double length2 = dx * dx + dy * dy;
    // t is the place of the nearest point along the segment. Holding it to 0..1 measures from an
    // end beyond that end, which rounds the tips and corners of strokes. A segment without length
    // counts as its start, avoiding a division by zero.
    double t = length2 == 0 ? 0 : std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0);
    double ex = p.x - (a.x + t * dx);
    double ey = p.y - (a.y + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// A stroked open path of straight segments.
bool on_path(Point p, std::initializer_list<Point> path, double half_width)
{
    const Point* previous = nullptr;
    for (const Point& q : path) {
        if (previous != nullptr && distance_to_segment(p, *previous, q) <= half_width)
            return true;
        previous = &q;
    }
    return false;
}

bool in_box(Point p, Point top_left, Point bottom_right)
{
    return p.x >= top_left.x && p.x <= bottom_right.x && p.y >= top_left.y && p.y <= bottom_right.y;
}

// A ring; with a gap, the angles (degrees, counter-clockwise from the right,
// y pointing down the screen) from gap_from to gap_to stay empty.
bool on_ring(Point p, Point centre, double radius, double half_width, double gap_from = 0, double gap_to = 0)
{
    double dx = p.x - centre.x;
    double dy = p.y - centre.y;
    if (std::abs(std::sqrt(dx * dx + dy * dy) - radius) > half_width)
        return false;
    // dy is negated because y grows downwards while the angle grows counter-clockwise. Negative
    // results are wrapped, so straight down is 270 and not -90.
    double angle = std::atan2(-dy, dx) * 180 / std::numbers::pi;
    if (angle < 0)
        angle += 360;
    return !(angle >= gap_from && angle <= gap_to);
}

bool in_disc(Point p, Point centre, double radius)
{
    double dx = p.x - centre.x;
    double dy = p.y - centre.y;
    return dx * dx + dy * dy <= radius * radius;
}

bool in_triangle(Point p, Point a, Point b, Point c)
{
    auto side = [](Point p1, Point p2, Point p3) { return (p1.x - p3.x) * (p2.y - p3.y) - (p2.x - p3.x) * (p1.y - p3.y); };
    double d1 = side(p, a, b);
    double d2 = side(p, b, c);
    double d3 = side(p, c, a);
    // Each value tells on which side of an edge p lies. Inside, the signs agree whichever way the
    // corners run round; zero means on an edge and counts as inside.
    bool negative = d1 < 0 || d2 < 0 || d3 < 0;
    bool positive = d1 > 0 || d2 > 0 || d3 > 0;
    return !(negative && positive);
}

// Half the width of a stroke as a share of the icon's side: at 50 pixels a line is 4 pixels wide.
constexpr double kStroke = 0.04;

bool home(Point p)
{
    // The walls start at y 0.44, a little under the middle of the roof line there (0.39); the
    // widths of both strokes close the gap.
    return on_path(p, {{0.14, 0.50}, {0.50, 0.17}, {0.86, 0.50}}, kStroke) ||
           on_path(p, {{0.26, 0.44}, {0.26, 0.83}, {0.74, 0.83}, {0.74, 0.44}}, kStroke) ||
           in_box(p, {0.43, 0.60}, {0.57, 0.83});
}

bool refresh(Point p)
{
    // The ring's gap lies at the upper right, where the triangle puts the arrowhead.
    return on_ring(p, {0.5, 0.5}, 0.30, kStroke, 20, 75) || in_triangle(p, {0.63, 0.12}, {0.86, 0.33}, {0.60, 0.40});
}

bool diagnostic(Point p)
{
    // The first point is repeated at the end because on_path joins only neighbouring points and
    // does not close the outline.
    return on_path(p, {{0.24, 0.20}, {0.24, 0.86}, {0.76, 0.86}, {0.76, 0.20}, {0.24, 0.20}}, kStroke) ||
           in_box(p, {0.38, 0.12}, {0.62, 0.25}) ||
           on_path(p, {{0.32, 0.56}, {0.42, 0.56}, {0.47, 0.40}, {0.54, 0.72}, {0.59, 0.56}, {0.68, 0.56}}, kStroke);
}

bool search_for_updates(Point p)
{
    return on_ring(p, {0.43, 0.43}, 0.25, kStroke) || on_path(p, {{0.62, 0.62}, {0.84, 0.84}}, 0.065) ||
           on_path(p, {{0.43, 0.30}, {0.43, 0.55}}, kStroke) ||
           on_path(p, {{0.34, 0.46}, {0.43, 0.56}, {0.52, 0.46}}, kStroke);
}

bool info(Point p)
{
    return on_ring(p, {0.5, 0.5}, 0.36, kStroke) || in_disc(p, {0.5, 0.32}, 0.055) ||
           on_path(p, {{0.5, 0.45}, {0.5, 0.70}}, 0.045);
}

struct IconShape {
    std::string_view name;
    bool (*inside)(Point);
};

// Names must match exactly. A new picture needs its test function, an entry here and a larger
// array size.
constexpr std::array<IconShape, 5> kIcons = {{
    {"home", home},
    {"refresh", refresh},
    {"ci_diagnostic", diagnostic},
    {"ci_search_for_updates", search_for_updates},
    {"info", info},
}};

}  // namespace

std::vector<std::uint8_t> draw_icon(std::string_view name, int width, int height)
{
    auto found = std::find_if(kIcons.begin(), kIcons.end(), [&](const IconShape& s) { return s.name == name; });
    if (found == kIcons.end() || width <= 0 || height <= 0)
        return {};
    // The picture is square and centred; 4 x 4 samples per pixel.
    constexpr int kSamples = 4;
    const int side = std::min(width, height);
    // A 40 x 30 picture has side 30, left 5 and top 0; the margins keep the white they are filled
    // with.
    const int left = (width - side) / 2;
    const int top = (height - side) / 2;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, 255);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // The samples sit in the middle of a 4 x 4 grid's cells, at 0.125, 0.375, 0.625 and
            // 0.875 of the pixel, and are then scaled to the unit square.
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx)
                    hits += found->inside({(x + (sx + 0.5) / kSamples) / side, (y + (sy + 0.5) / kSamples) / side});
            // 16 hits give 0, black, and 8 give 255 - 127 = 128.
            pixels[static_cast<std::size_t>(top + y) * width + left + x] =
                static_cast<std::uint8_t>(255 - hits * 255 / (kSamples * kSamples));
        }
    }
    return pixels;
}

}  // namespace inkemu
