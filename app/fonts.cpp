#include "fonts.hpp"

#include <algorithm>

namespace qg {

namespace {

// The normal size fits 44 lines below the caption and 36 em across.
constexpr int kLinesDown = 44;
constexpr int kEmsAcross = 36;

}  // namespace

bool open_fonts(AppState& state)
{
    const int base = std::min((state.screen_height - state.caption_height) / kLinesDown,
                              state.screen_width / kEmsAcross);
    const char* face = iv_get_default_font(0);
    state.font_normal = OpenFont(face, base, 0);
    state.font_small = OpenFont(face, base * 80 / 100, 0);
    state.font_large = OpenFont(face, base * 150 / 100, 1);
    // The PIN is read from across a table and typed on a phone.
    state.font_pin = OpenFont(face, base * 300 / 100, 1);
    return state.font_normal != nullptr && state.font_small != nullptr && state.font_large != nullptr &&
           state.font_pin != nullptr;
}

void close_fonts(AppState& state)
{
    for (InkFont** font : {&state.font_normal, &state.font_small, &state.font_large, &state.font_pin}) {
        if (*font != nullptr)
            CloseFont(*font);
        *font = nullptr;
    }
}

}  // namespace qg
