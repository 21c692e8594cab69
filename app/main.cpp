// quillgate.app: the reader application. For now it shows its caption and
// version and closes on the back key.
#include "foundation/identity.hpp"
#include "state.hpp"

#include <cstdio>
#include <inkview.h>

namespace {

void draw()
{
    qg::AppState& s = qg::app_state;
    if (s.font_normal == nullptr)
        return;
    s.screen_width = ScreenWidth();
    s.screen_height = ScreenHeight();
    s.caption_height = GetCaptionHeight();
    SetPanelType(0);
    SetCanvas(nullptr);
    SetClip(0, 0, s.screen_width, s.screen_height);
    ClearScreen();
    InkRect title = {0, 0, s.screen_width, s.caption_height, INK_CAPTION_CENTERED};
    DrawApplicationCaption("Quillgate", &title);
    char text[256];
    std::snprintf(text, sizeof text, "Quillgate %s (%s)\n\nPress Back to close.", qg::program_version(),
                  qg::program_platform());
    SetFont(s.font_normal, 0x000000);
    int margin = s.screen_width / 30;
    DrawTextRect(margin, s.caption_height + margin, s.screen_width - 2 * margin,
                 s.screen_height - s.caption_height - 2 * margin, text, INK_TEXT_LEFT);
    FullUpdate();
}

int handle_event(int event, int parameter1, int)
{
    qg::AppState& s = qg::app_state;
    switch (event) {
    case INK_EVENT_INIT:
        s.font_normal = OpenFont(iv_get_default_font(0), (ScreenHeight() - GetCaptionHeight()) / 44, 0);
        if (s.font_normal == nullptr)
            CloseApp();
        break;
    case INK_EVENT_EXIT:
        if (s.font_normal != nullptr)
            CloseFont(s.font_normal);
        s.font_normal = nullptr;
        break;
    case INK_EVENT_SHOW:
    case INK_EVENT_REACTIVATE:
    case INK_EVENT_ACTIVATE:
    case INK_EVENT_FOREGROUND:
    case INK_EVENT_ORIENTATION:
    case INK_EVENT_REPAINT:
        draw();
        break;
    case INK_EVENT_KEY_PRESS:
        if (parameter1 == INK_KEY_BACK)
            CloseApp();
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

int main()
{
    InkViewMain(handle_event);
    return 0;
}
