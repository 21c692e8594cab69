/*
 * Works out where the parts of each modal lie, draws the open ones into a framebuffer and maps a
 * point back to a button number. Drawing and hit testing both go through overlay_buttons and then
 * layout_overlay, so a button is hit exactly where it was drawn, provided both get the same screen
 * size. No geometry is kept between calls; it follows from Modals and the screen size each time.
 * The drawing order in draw_overlays and the search order in top_overlay are the reverse of each
 * other and have to be changed together.
 */
#include "overlay.hpp"

#include <algorithm>

namespace inkemu {

namespace {

constexpr int kCentred = 0x22;

// The unit all sizes derive from: a thirtieth of the shorter side, so turning the screen keeps it.
// 1072 x 1448 gives 35; the floor of 8 takes over when the shorter side is below 240 pixels.
int unit_of(int width, int height) { return std::max(8, std::min(width, height) / 30); }

}  // namespace

std::string masked(const KeyboardBox& keyboard, const std::string& text)
{
    if (keyboard.mode != INK_KEYBOARD_PASSWORD)
        return text;
    std::string stars;
    // Skips UTF-8 continuation bytes (10xxxxxx), which leaves one star per code point: the two
    // bytes of "é" give a single star.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            stars += '*';
    return stars;
}

OverlayLayout layout_overlay(OverlayKind kind, int screen_width, int screen_height, int button_count)
{
    const int u = unit_of(screen_width, screen_height);
    OverlayLayout l;
    int text_height = kind == OverlayKind::keyboard ? u * 2 : kind == OverlayKind::progress ? u * 3 : u * 7;
    int field_height = kind == OverlayKind::keyboard ? u * 2 : kind == OverlayKind::progress ? u : 0;
    int buttons_height = button_count > 0 ? u * 2 + u : 0;
    // Has to add up the same steps that y takes below, or the parts run out of the box. A dialog
    // with buttons at u = 35 needs 70 + 17 + 245 + 105 = 437, so the box is 507 high with a margin
    // of 35 above and below.
    int inner_height = u * 2 + u / 2 + text_height + (field_height > 0 ? field_height + u : 0) + buttons_height;
    l.box.w = screen_width * 8 / 10;
    l.box.h = inner_height + u * 2;
    l.box.x = (screen_width - l.box.w) / 2;
    l.box.y = (screen_height - l.box.h) / 2;
    const int left = l.box.x + u;
    const int width = l.box.w - 2 * u;
    int y = l.box.y + u;
    l.title = {left, y, width, u * 2};
    y += u * 2 + u / 2;
    l.text = {left, y, width, text_height};
    y += text_height;
    if (field_height > 0) {
        y += u / 2;
        l.field = {left, y, width, field_height};
        y += field_height + u / 2;
    }
    // Also keeps the division by button_count below away from zero.
    if (button_count > 0) {
        y += u;
        int gap = u;
        // Buttons are 8 units wide until the row is full, then share the width. On a 1072 pixel
        // wide screen with u = 35 the usable width is 787: two buttons get 280 each, three get
        // (787 - 70) / 3 = 239. The row is aligned to the right edge.
        int button_width = std::min(u * 8, (width - gap * (button_count - 1)) / button_count);
        int row_width = button_width * button_count + gap * (button_count - 1);
        int x = left + width - row_width;
        for (int i = 0; i < button_count; ++i)
            l.buttons.push_back({x + i * (button_width + gap), y, button_width, u * 2});
    }
    return l;
}

// Only this one kind is offered clicks. An open message therefore shields the buttons of
// everything below it, as it is found first and has none of its own.
std::optional<OverlayKind> top_overlay(const Modals& modals)
{
    if (modals.message)
        return OverlayKind::message;
    if (modals.keyboard)
        return OverlayKind::keyboard;
    if (modals.dialog)
        return OverlayKind::dialog;
    if (modals.progress)
        return OverlayKind::progress;
    return std::nullopt;
}

std::vector<std::string> overlay_buttons(OverlayKind kind, const Modals& modals)
{
    switch (kind) {
    case OverlayKind::dialog:
        // draw_overlays asks for the labels before it knows whether the modal is open, so a closed
        // dialog must give an empty list here.
        return modals.dialog ? modals.dialog->buttons : std::vector<std::string>{};
    case OverlayKind::keyboard:
        return {"OK", "Cancel"};
    case OverlayKind::progress:
        return {"Cancel"};
    case OverlayKind::message:
        break;
    }
    return {};
}

// The result 0 covers three cases: nothing is open, the top overlay has no buttons, or the point
// lies beside them. top_overlay tells the first one apart.
int hit_overlay_button(const Modals& modals, int screen_width, int screen_height, int x, int y)
{
    std::optional<OverlayKind> top = top_overlay(modals);
    if (!top)
        return 0;
    auto buttons = overlay_buttons(*top, modals);
    OverlayLayout l = layout_overlay(*top, screen_width, screen_height, static_cast<int>(buttons.size()));
    for (std::size_t i = 0; i < l.buttons.size(); ++i)
        if (l.buttons[i].contains(x, y))
            return static_cast<int>(i) + 1;
    return 0;
}

namespace {

void draw_frame(Framebuffer& fb, const OverlayLayout& l, Face& title_face, const std::string& title)
{
    Rect all = fb.bounds();
    // A shadow, then the white box with a heavy border, as the firmware's
    // dialogs stand out from the page.
    fill(fb, all, {l.box.x + 6, l.box.y + 6, l.box.w, l.box.h}, 0x55);
    // Covers the shadow except for a strip of 6 pixels along the right and bottom edges, so it
    // must come after it.
    fill(fb, all, l.box, kWhite);
    outline(fb, all, l.box, 3, kBlack);
    draw_text(fb, all, title_face, kBlack, l.title, title, {0, 1});
    fill(fb, all, {l.title.x, l.title.y + l.title.h, l.title.w, 2}, kBlack);
}

void draw_buttons(Framebuffer& fb, const OverlayLayout& l, Face& face, const std::vector<std::string>& labels)
{
    Rect all = fb.bounds();
    // Stops at the shorter of the two lists, so a layout made for another number of buttons cannot
    // index past the labels.
    for (std::size_t i = 0; i < l.buttons.size() && i < labels.size(); ++i) {
        outline(fb, all, l.buttons[i], 2, kBlack);
        draw_text(fb, all, face, kBlack, l.buttons[i], labels[i], alignment_from_flags(kCentred));
    }
}

}  // namespace

// Both face pointers are dereferenced as soon as any modal is open, so they must not be null then.
void draw_overlays(Framebuffer& fb, const Modals& modals, OverlayFaces faces)
{
    const Rect all = fb.bounds();
    for (OverlayKind kind : {OverlayKind::progress, OverlayKind::dialog, OverlayKind::keyboard, OverlayKind::message}) {
        std::vector<std::string> labels = overlay_buttons(kind, modals);
        OverlayLayout l = layout_overlay(kind, fb.width, fb.height, static_cast<int>(labels.size()));
        // A closed modal leaves through continue, which goes on with the next kind of the loop;
        // break reaches draw_buttons below.
        switch (kind) {
        case OverlayKind::progress:
            if (!modals.progress)
                continue;
            draw_frame(fb, l, *faces.title, modals.progress->title);
            draw_text(fb, all, *faces.text, kBlack, l.text, modals.progress->text, {});
            outline(fb, all, l.field, 2, kBlack);
            // Only the bar is clamped, the label below shows the number as given: 130 fills the
            // bar and reads "130 %". Multiplying before dividing keeps small percentages from
            // becoming 0.
            fill(fb, all, {l.field.x, l.field.y, l.field.w * std::clamp(modals.progress->percent, 0, 100) / 100, l.field.h},
                 0x55);
            draw_text(fb, all, *faces.text, kBlack, {l.field.x, l.field.y + l.field.h, l.field.w, l.field.h * 2},
                      std::to_string(modals.progress->percent) + " %", alignment_from_flags(kCentred));
            break;
        case OverlayKind::dialog:
            if (!modals.dialog)
                continue;
            draw_frame(fb, l, *faces.title, modals.dialog->title);
            draw_text(fb, all, *faces.text, kBlack, l.text, modals.dialog->text, {});
            break;
        case OverlayKind::keyboard:
            if (!modals.keyboard)
                continue;
            draw_frame(fb, l, *faces.title, modals.keyboard->title);
            outline(fb, all, l.field, 2, kBlack);
            // The trailing "|" is a caret that exists only in the drawing; overlay_texts returns
            // the field without it.
            draw_text(fb, all, *faces.text, kBlack, {l.field.x + 8, l.field.y, l.field.w - 16, l.field.h},
                      masked(*modals.keyboard, modals.keyboard->typed) + "|", {0, 1});
            break;
        case OverlayKind::message:
            if (!modals.message)
                continue;
            draw_frame(fb, l, *faces.title, modals.message->title);
            draw_text(fb, all, *faces.text, kBlack, l.text, modals.message->text, {});
            break;
        }
        draw_buttons(fb, l, *faces.text, labels);
    }
}

// Goes through all open modals, including those covered by another. The fixed labels of the
// keyboard and the progress bar and the percentage are not in the list.
std::vector<std::string> overlay_texts(const Modals& modals)
{
    std::vector<std::string> texts;
    if (modals.message) {
        texts.push_back(modals.message->title);
        texts.push_back(modals.message->text);
    }
    if (modals.dialog) {
        texts.push_back(modals.dialog->title);
        texts.push_back(modals.dialog->text);
        for (const std::string& b : modals.dialog->buttons)
            texts.push_back(b);
    }
    if (modals.keyboard) {
        texts.push_back(modals.keyboard->title);
        texts.push_back(masked(*modals.keyboard, modals.keyboard->typed));
    }
    if (modals.progress) {
        texts.push_back(modals.progress->title);
        texts.push_back(modals.progress->text);
    }
    return texts;
}

}  // namespace inkemu
