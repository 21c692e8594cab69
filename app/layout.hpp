#pragma once

// The geometry of the one screen: the layout grid below the caption, the
// rectangles of the controls and text lines on it, the toolbar slots in the
// caption, and the hit test. Pure arithmetic over AppState; nothing here
// draws.

#include "state.hpp"

namespace qg {

// A rectangle: layout units on the grid, or pixels on the screen.
struct Box {
    int x;
    int y;
    int w;
    int h;

    constexpr bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    friend constexpr bool operator==(const Box&, const Box&) = default;
};

// The grid is 720 units wide; its rows 80 to 960 span the screen from the
// bottom of the caption to the bottom of the screen.
inline constexpr int kGridWidth = 720;
inline constexpr int kGridTop = 80;
inline constexpr int kGridHeight = 880;

// What one full redraw scales with: screen width, caption height, screen
// height, in pixels.
struct Scale {
    int width;
    int caption;
    int height;
};

Box to_pixels(Box layout, Scale scale);

// The text boxes of the layout.
enum class TextLine : int {
    device_address = 1,
    heading = 2,
    state = 3,
    connection = 4,
    access_type = 5,
    ssh_password_state = 6,
    key_login = 7,
    key_count = 8,
    copy_keys = 9,
    ssh_password_login = 10,
    fingerprint = 11,
    ftp_password_state = 12,
    ftp_password_login = 13,
    ftp_anonymous_login = 14,
    no_folder_jail = 15,
    status = 16,
    refusal = 17,  // the newest refused login, under the connection line while the service runs
    web_folder = 18,
    web_about = 19,  // what the browser service is for, while it is stopped
    web_pin_label = 20,
    web_pin = 21,
    web_scan_hint = 22,
};

// Layout rectangle of a card control (ssh-tab to web-port); the toolbar
// controls and none have an empty one.
Box control_rect(ControlId id);
Box text_line_rect(TextLine line);
// Where the running browser service's QR code goes.
Box web_code_rect();

// Whether the control is on the card: the toolbar and the controls of all
// cards always are; Set password is hidden while its
// service logs in without one.
bool control_visible(const AppState& state, ControlId id, int card);

// The first visible card control, in id order, whose layout rectangle
// holds (lx, ly); none when there is no such control.
ControlId hit_test(const AppState& state, int card, int lx, int ly);

// A toolbar control's slot in the caption, in pixels; empty for others.
Box toolbar_slot(const AppState& state, ControlId id);
// Where the caption's title goes, between the toolbar's slots.
Box title_rect(const AppState& state);

// The control under a tap at pixel (x, y): a toolbar slot in the caption
// (the last of home, refresh-library, save-diagnostics, check-updates,
// version that holds the point), otherwise the hit test on the grid.
ControlId control_at(const AppState& state, int x, int y);

}  // namespace qg
