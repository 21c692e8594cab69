// Screen and drawing: everything goes into the frame; FullUpdate alone
// makes the frame visible.
#include "emulator.hpp"

using namespace inkemu;

namespace {

Rect area(int x, int y, int w, int h) { return {x, y, w, h}; }

// The record holds the numbers and colour as the application passed them, not the clipped area or
// the grey that reached the frame.
void record_area(std::string_view kind, int x, int y, int w, int h, int colour)
{
    record(kind, {num(x), num(y), num(w), num(h), colour_field(colour)});
}

}  // namespace

extern "C" {

int ScreenWidth(void) { return emulator().width; }

int ScreenHeight(void) { return emulator().height; }

void SetPanelType(int type)
{
    // The type is kept for GetPanelType and the record; FullUpdate hands only pixels to
    // quantize_to_panel.
    emulator().panel_type = type;
    record("panel", {num(type)});
}

int GetPanelType(void) { return emulator().panel_type; }

void SetCanvas(InkCanvas* canvas_or_null)
{
    // The screen is the only canvas there is.
    record("canvas", {canvas_or_null == nullptr ? "screen" : "other"});
}

void SetClip(int x, int y, int w, int h)
{
    Emulator& e = emulator();
    // Cut to the frame, so drawing clipped to it stays inside: on a frame 600 wide, x 500 with w
    // 200 leaves columns 500 to 599.
    e.clip = intersect(area(x, y, w, h), e.frame.bounds());
    record("clip", {num(x), num(y), num(w), num(h)});
}

void ClearScreen(void)
{
    Emulator& e = emulator();
    // The frame's bounds stand in for e.clip, so the whole frame turns white whatever SetClip set,
    // and the clip stays in force afterwards.
    fill(e.frame, e.frame.bounds(), e.frame.bounds(), kWhite);
    e.frame_texts.clear();
    record_area("clear", 0, 0, e.width, e.height, 0xFFFFFF);
}

void FullUpdate(void)
{
    Emulator& e = emulator();
    // The frame keeps its full grey levels; only the visible copy is quantized, so later drawing
    // does not build on rounded values.
    quantize_to_panel(e.frame.pixels, e.visible.pixels);
    // Copied, not moved: the application may draw more onto the same frame, and the next update
    // must still list the earlier texts.
    e.visible_texts = e.frame_texts;
    record("update", {});
    screen_changed();
}

void FillArea(int x, int y, int w, int h, int colour)
{
    Emulator& e = emulator();
    fill(e.frame, e.clip, area(x, y, w, h), grey_of(colour));
    record_area("fill", x, y, w, h, colour);
}

void DrawRect(int x, int y, int w, int h, int colour)
{
    Emulator& e = emulator();
    outline(e.frame, e.clip, area(x, y, w, h), 1, grey_of(colour));
    record_area("rect", x, y, w, h, colour);
}

void DimArea(int x, int y, int w, int h, int colour)
{
    Emulator& e = emulator();
    dim(e.frame, e.clip, area(x, y, w, h), grey_of(colour));
    record_area("dim", x, y, w, h, colour);
}

void DrawBitmap(int x, int y, const InkBitmap* bitmap)
{
    if (bitmap == nullptr)
        return;
    Emulator& e = emulator();
    // Only 8-bit grey bitmaps exist here: GetResource's and the application's.
    if (bitmap->depth == 8)
        copy_image(e.frame, e.clip, x, y, {bitmap->width, bitmap->height, bitmap->scanline, bitmap->data});
    record("bitmap", {num(x), num(y), num(bitmap->width), num(bitmap->height)});
}

void DrawTextRect(int x, int y, int w, int h, const char* text, int flags)
{
    if (text == nullptr)
        return;
    Emulator& e = emulator();
    Face& face = e.font != nullptr ? *e.font->face : *e.plain_face;
    draw_text(e.frame, e.clip, face, grey_of(e.text_colour), area(x, y, w, h), text, alignment_from_flags(flags));
    // The whole text is noted even when clipping or the box hides part of it, and painting over it
    // does not remove it; ClearScreen does.
    e.frame_texts.emplace_back(text);
    record("text", {num(x), num(y), num(w), num(h), colour_field(e.text_colour), num(face.size()), num(flags), text});
}

}  // extern "C"
