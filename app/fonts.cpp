/*
 * Derives one base size from the screen and opens the default font at 80, 100 and 150 percent of
 * it. The three handles live in AppState until close_fonts.
 */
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
    // The tighter direction decides. At 1072 by 1448 pixels with a 72-pixel caption, 1376 / 44
    // gives 31 and 1072 / 36 gives 29, so the base is 29, the small font 23 and the large one 43.
    const int base = std::min((state.screen_height - state.caption_height) / kLinesDown,
                              state.screen_width / kEmsAcross);
    const char* face = iv_get_default_font(0);
    state.font_normal = OpenFont(face, base, 0);
    state.font_small = OpenFont(face, base * 80 / 100, 0);
    state.font_large = OpenFont(face, base * 150 / 100, 1);
    return state.font_normal != nullptr && state.font_small != nullptr && state.font_large != nullptr;
}

void close_fonts(AppState& state)
{
    // Skipping nulls lets this follow a partly failed open_fonts or an earlier close.
    for (InkFont** font : {&state.font_normal, &state.font_small, &state.font_large}) {
        if (*font != nullptr)
            CloseFont(*font);
        *font = nullptr;
    }
}

}  // namespace qg
