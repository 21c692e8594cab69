#pragma once

#include "font.hpp"
#include "framebuffer.hpp"
#include "modals.hpp"

#include <string>
#include <vector>

namespace inkemu {

enum class OverlayKind { progress, dialog, keyboard, message };

// Where the parts of one overlay lie on a screen of the given size.
struct OverlayLayout {
    Rect box;
    Rect title;
    Rect text;
    Rect field;  // keyboard: the text being typed; progress bar: the bar
    std::vector<Rect> buttons;
};

OverlayLayout layout_overlay(OverlayKind kind, int screen_width, int screen_height, int button_count);

// The overlay that takes a click: the one drawn last.
std::optional<OverlayKind> top_overlay(const Modals& modals);
// Buttons of an overlay as shown: dialog buttons, OK and Cancel of the
// keyboard, Cancel of the progress bar; a message has none.
std::vector<std::string> overlay_buttons(OverlayKind kind, const Modals& modals);

// 1-based number of the button of the top overlay at (x, y); 0 for none.
int hit_overlay_button(const Modals& modals, int screen_width, int screen_height, int x, int y);

struct OverlayFaces {
    Face* title;
    Face* text;
};

// Draws every open overlay over fb, bottom to top.
void draw_overlays(Framebuffer& fb, const Modals& modals, OverlayFaces faces);

// Every text an overlay shows, for "is this text on screen".
std::vector<std::string> overlay_texts(const Modals& modals);

}  // namespace inkemu
