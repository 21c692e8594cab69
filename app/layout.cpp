/*
 * Holds the fixed layout tables and converts between them and pixels in both directions. Drawing
 * goes from a grid rectangle through to_pixels; a tap goes the other way through control_at, which
 * tries the toolbar slots inside the caption and hit_test on the grid below it. control_visible
 * decides which rectangles count, so a hidden control cannot be hit. The tables are indexed by
 * enum value, which ties their row order to ControlId and TextLine.
 */
#include "layout.hpp"

#include <array>

namespace qg {

namespace {

enum class Card { both, ssh, ftp, web };

struct Place {
    Box rect;
    Card card;
};

// Indexed by ControlId; 0 and the toolbar controls have no place here.
constexpr std::array<Place, 19> kPlaces = {{
    {{0, 0, 0, 0}, Card::both},
    {{24, 132, 224, 56}, Card::both},    // ssh-tab
    {{248, 132, 224, 56}, Card::both},   // ftp-tab
    {{472, 132, 224, 56}, Card::both},   // web-tab
    {{24, 312, 324, 62}, Card::both},    // start
    {{372, 312, 324, 62}, Card::both},   // stop
    {{24, 440, 216, 52}, Card::ssh},     // ssh-keys
    {{252, 440, 216, 52}, Card::ssh},    // ssh-password
    {{480, 440, 216, 52}, Card::ssh},    // ssh-both
    {{24, 514, 672, 54}, Card::ssh},     // ssh-port
    {{480, 584, 216, 54}, Card::ssh},    // ssh-set-password
    {{24, 440, 324, 52}, Card::ftp},     // ftp-password
    {{372, 440, 324, 52}, Card::ftp},    // ftp-anonymous
    {{24, 514, 216, 54}, Card::ftp},     // ftp-port
    {{252, 514, 216, 54}, Card::ftp},    // ftp-passive-min
    {{480, 514, 216, 54}, Card::ftp},    // ftp-passive-max
    {{24, 590, 672, 70}, Card::ftp},     // ftp-root
    {{480, 688, 216, 54}, Card::ftp},    // ftp-set-password
    {{24, 400, 216, 54}, Card::web},     // web-port
}};
// Catches a missing or surplus row, but not two rows in the wrong order; that has to be kept by
// hand.
static_assert(kPlaces.size() == static_cast<std::size_t>(ControlId::web_port) + 1);

// Indexed by TextLine.
constexpr std::array<Box, 23> kTextLines = {{
    {0, 0, 0, 0},
    {24, 88, 672, 32},
    {24, 198, 360, 40},
    {472, 204, 224, 34},
    {24, 248, 672, 48},
    {24, 400, 672, 32},
    {24, 598, 430, 36},
    {24, 586, 672, 52},
    {24, 656, 672, 32},
    {24, 698, 672, 72},
    {24, 656, 672, 88},
    {24, 770, 672, 64},
    {24, 702, 430, 36},
    {24, 764, 672, 58},
    {24, 690, 672, 70},
    {24, 828, 672, 32},
    {24, 900, 672, 48},
    // Two lines of the small font below the one of the connection line,
    // which leaves the lower part of its box empty, above Start and Stop.
    {24, 272, 672, 40},
    {252, 400, 444, 54},   // web_folder, beside the port
    {24, 480, 672, 120},   // web_about
    {432, 490, 264, 36},   // web_pin_label, right of the code
    {432, 530, 264, 96},   // web_pin
    {432, 640, 264, 220},  // web_scan_hint
}};
static_assert(kTextLines.size() == static_cast<std::size_t>(TextLine::web_scan_hint) + 1);

// Square on the screens of the readers, so the code's modules take the
// most of it; the status line starts below.
constexpr Box kWebCode = {24, 476, 384, 384};

constexpr int kLastCardControl = static_cast<int>(ControlId::web_port);

// A range check: it holds as long as the toolbar ids stay together in ControlId, with
// save_diagnostics first and version last.
bool is_toolbar(ControlId id) { return id >= ControlId::save_diagnostics && id <= ControlId::version; }

}  // namespace

Box to_pixels(Box layout, Scale s)
{
    // Multiplies before dividing so that little is lost to integer division. On a screen of 1440
    // by 1840 with a caption of 80, below is 1760, and Start at {24, 312, 324, 62} becomes {48,
    // 544, 648, 124}.
    const int below = s.height - s.caption;
    return {layout.x * s.width / kGridWidth, s.caption + below * (layout.y - kGridTop) / kGridHeight,
            layout.w * s.width / kGridWidth, below * layout.h / kGridHeight};
}

Box control_rect(ControlId id)
{
    int n = static_cast<int>(id);
    return n >= 1 && n <= kLastCardControl ? kPlaces[static_cast<std::size_t>(n)].rect : Box{0, 0, 0, 0};
}

Box web_code_rect() { return kWebCode; }

Box text_line_rect(TextLine line)
{
    int n = static_cast<int>(line);
    return n >= 1 && n < static_cast<int>(kTextLines.size()) ? kTextLines[static_cast<std::size_t>(n)]
                                                               : Box{0, 0, 0, 0};
}

bool control_visible(const AppState& state, ControlId id, int card)
{
    // Comes before the range check, which would turn the toolbar ids away as lying beyond the card
    // controls.
    if (is_toolbar(id))
        return true;
    int n = static_cast<int>(id);
    if (n < 1 || n > kLastCardControl)
        return false;
    if (id == ControlId::ssh_set_password && state.settings.auth == SshAuth::key)
        return false;
    if (id == ControlId::ftp_set_password && state.settings.ftp_auth == FtpAuth::anonymous)
        return false;
    Card on = kPlaces[static_cast<std::size_t>(n)].card;
    return on == Card::both || (on == Card::ssh && card == kSshCard) || (on == Card::ftp && card == kFtpCard) ||
           (on == Card::web && card == kWebCard);
}

ControlId hit_test(const AppState& state, int card, int lx, int ly)
{
    // Rectangles of different cards overlap, so visibility decides between them: the point (100,
    // 460) is ssh-keys on the SSH card, ftp-password on the FTP card and none on the Browser card.
    for (int n = 1; n <= kLastCardControl; ++n) {
        auto id = static_cast<ControlId>(n);
        if (control_visible(state, id, card) && control_rect(id).contains(lx, ly))
            return id;
    }
    return ControlId::none;
}

Box toolbar_slot(const AppState& state, ControlId id)
{
    const int w = state.screen_width;
    const int r = state.right_indent;
    const int s = state.slot_width;
    int x = 0;
    switch (id) {
    case ControlId::home: x = state.left_indent; break;
    // Four slots are counted back from the right indent. With a width of 1000, an indent of 20 and
    // slots of 60 they start at 740, 800, 860 and 920, and the last ends at 980.
    case ControlId::refresh_library: x = w - r - 4 * s; break;
    case ControlId::save_diagnostics: x = w - r - 3 * s; break;
    case ControlId::check_updates: x = w - r - 2 * s; break;
    case ControlId::version: x = w - r - s; break;
    default: return {0, 0, 0, 0};
    }
    return {x, 0, s, state.caption_height};
}

Box title_rect(const AppState& state)
{
    int right = state.right_indent + 4 * state.slot_width;
    int left = state.left_indent + state.slot_width;
    // The wider of the two sides is used as the margin on both, which keeps the title centred.
    // With 260 taken on the right and 80 on the left of a 1000 pixel screen, the title gets x 260
    // and width 480.
    int x = right > left ? right : left;
    return {x, 0, state.screen_width - 2 * x, state.caption_height};
}

ControlId control_at(const AppState& state, int x, int y)
{
    if (y < state.caption_height) {
        ControlId found = ControlId::none;
        for (ControlId id : {ControlId::home, ControlId::refresh_library, ControlId::save_diagnostics,
                             ControlId::check_updates, ControlId::version})
            if (toolbar_slot(state, id).contains(x, y))
                found = id;
        // Returns even when no slot was hit, so a tap in the caption never reaches a card control.
        return found;
    }
    const int below = state.screen_height - state.caption_height;
    // Keeps the two divisions below from dividing by zero while the screen size is unset or the
    // caption fills the screen.
    if (state.screen_width <= 0 || below <= 0)
        return ControlId::none;
    // The inverse of to_pixels. On a screen of 1440 by 1840 with a caption of 80, a tap at (60,
    // 600) becomes (30, 340), which lies in Start.
    int lx = kGridWidth * x / state.screen_width;
    int ly = kGridHeight * (y - state.caption_height) / below + kGridTop;
    return hit_test(state, state.card, lx, ly);
}

}  // namespace qg
