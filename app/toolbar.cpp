/*
 * Fetches the theme's bitmaps into AppState and derives the toolbar's measurements from them. One
 * table ties resource names to AppState members, so loading and releasing walk the same list.
 * Bitmaps found by a load that returns false stay in the state until the next release.
 */
#include "toolbar.hpp"

#include "layout.hpp"

#include <cstdlib>

namespace qg {

namespace {

struct Icon {
    const char* resource;
    InkBitmap* AppState::*field;
};

constexpr Icon kIcons[] = {
    {"home", &AppState::icon_home},
    {"refresh", &AppState::icon_refresh},
    {"ci_diagnostic", &AppState::icon_diagnostics},
    {"ci_search_for_updates", &AppState::icon_updates},
    {"info", &AppState::icon_info},
};

constexpr char kLeftIndentKey[] = "application.caption.button.left.indent.horizontal";
constexpr char kRightIndentKey[] = "application.caption.button.right.indent.horizontal";

}  // namespace

void release_toolbar(AppState& state)
{
    for (const Icon& icon : kIcons) {
        std::free(state.*icon.field);
        // A null pointer makes a second release harmless, as free ignores it.
        state.*icon.field = nullptr;
    }
}

bool load_toolbar(AppState& state)
{
    release_toolbar(state);
    bool complete = true;
    int slot = 0;
    int tallest = 0;
    for (const Icon& icon : kIcons) {
        InkBitmap* bitmap = GetResource(icon.resource, nullptr);
        state.*icon.field = bitmap;
        if (bitmap == nullptr) {
            // The loop goes on, so the remaining fields are still filled.
            complete = false;
            continue;
        }
        if (bitmap->width > slot)
            slot = bitmap->width;
        if (bitmap->height > tallest)
            tallest = bitmap->height;
    }
    state.caption_height = GetCaptionHeight();
    state.left_indent = GetThemeInt(kLeftIndentKey, 0);
    state.right_indent = GetThemeInt(kRightIndentKey, 0);
    // The widest bitmap sets the width: 40, 48 and 44 give 48. title_rect below receives only the
    // state, so the measurements are stored before it is called.
    state.slot_width = slot;
    return complete && state.caption_height > 0 && state.caption_height < state.screen_height && slot > 0 &&
           state.left_indent >= 0 && state.right_indent >= 0 && title_rect(state).w >= 1 &&
           tallest <= state.caption_height;
}

}  // namespace qg
