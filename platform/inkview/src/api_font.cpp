// Fonts: DejaVu faces rendered by FreeType.
#include "emulator.hpp"

using namespace inkemu;

extern "C" {

const char* iv_get_default_font(int)
{
    return kDefaultFontName;
}

InkFont* OpenFont(const char* name, int size, int mode)
{
    Emulator& e = emulator();
    std::string wanted = name != nullptr ? name : "";
    // Refused calls count too, so font_failure names one call by its position: 3 refuses just the
    // call that brings the count to 3, and later ones work again. The value -1 refuses every call.
    ++e.fonts_opened;
    bool refused = e.faults.font_failure == -1 || e.faults.font_failure == e.fonts_opened;
    std::unique_ptr<Face> face = refused ? nullptr : Face::open(wanted, size);
    if (!face) {
        record("font-failed", {wanted, num(size), num(mode)});
        return nullptr;
    }
    record("font", {wanted, num(size), num(mode)});
    // The caller owns the font and gives it back through CloseFont.
    return new InkFont{std::move(face), wanted, mode};
}

void SetFont(InkFont* font, int colour)
{
    Emulator& e = emulator();
    e.font = font;
    e.text_colour = colour;
}

void CloseFont(InkFont* font)
{
    Emulator& e = emulator();
    // The selected font must be forgotten before it is deleted, or the next DrawTextRect would
    // read freed memory. With no font selected, drawing falls back to the plain face.
    if (e.font == font)
        e.font = nullptr;
    delete font;
}

}  // extern "C"
