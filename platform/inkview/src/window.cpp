/*
 * Shows the panel in an SDL window, shrunk when the display is too small, and turns SDL events
 * into actions in panel coordinates. Window::open creates the object and runs start, which the
 * other methods rely on for the window and renderer. show copies the screen into a texture, which
 * is kept so that an exposed window and capture can draw the last picture again. The scale fixed
 * in start serves both the drawing size and the way back from a click to the panel.
 */
#include "window.hpp"

#include <SDL.h>

#include <algorithm>
#include <cmath>

namespace inkemu {

// The smaller ratio wins so that both sides fit, and the 1.0 keeps a panel from being enlarged. A
// 1072 x 1448 panel in an area of 1824 x 972 gets 972 / 1448, about 0.67. Sizes of zero or less
// give 1.0, so the result is always positive and can be divided by.
double fit_scale(int panel_width, int panel_height, int area_width, int area_height)
{
    if (panel_width <= 0 || panel_height <= 0 || area_width <= 0 || area_height <= 0)
        return 1.0;
    return std::min({1.0, static_cast<double>(area_width) / panel_width, static_cast<double>(area_height) / panel_height});
}

// The inverse of the drawing scale: at 0.5, window pixel 100 is panel pixel 200. floor rounds
// negative coordinates the same way as positive ones.
void window_to_panel(double scale, int wx, int wy, int& px, int& py)
{
    px = static_cast<int>(std::floor(wx / scale));
    py = static_cast<int>(std::floor(wy / scale));
}

namespace {

class SdlWindow : public Window {
public:
    ~SdlWindow() override
    {
        // The texture belongs to the renderer and the renderer to the window, so they go in this
        // order. The null checks cover a start that failed halfway.
        if (texture_ != nullptr)
            SDL_DestroyTexture(texture_);
        if (renderer_ != nullptr)
            SDL_DestroyRenderer(renderer_);
        if (window_ != nullptr)
            SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    bool start(int panel_width, int panel_height, std::string& error)
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = SDL_GetError();
            return false;
        }
        // Preset to the panel size, which stays in use if SDL cannot tell the bounds; the result
        // of the call is not needed then.
        SDL_Rect usable{0, 0, panel_width, panel_height};
        SDL_GetDisplayUsableBounds(0, &usable);
        // Leave room for the window's title bar and borders.
        scale_ = fit_scale(panel_width, panel_height, usable.w * 95 / 100, usable.h * 90 / 100);
        int w = std::max(1, static_cast<int>(panel_width * scale_));
        int h = std::max(1, static_cast<int>(panel_height * scale_));
        // SDL reads this hint when a texture is created, so it has to be set before the first
        // show.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "best");
        window_ = SDL_CreateWindow("Quillgate reader emulator", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, 0);
        // A failed window leaves the renderer null as well, and one check reports both.
        renderer_ = window_ == nullptr ? nullptr : SDL_CreateRenderer(window_, -1, 0);
        if (renderer_ == nullptr) {
            error = SDL_GetError();
            return false;
        }
        // Brings SDL in line with text_input_, which starts as false.
        SDL_StopTextInput();
        return true;
    }

    void show(const Framebuffer& screen) override
    {
        // A turned screen changes the size, and a texture cannot be resized, so it is replaced and
        // the window follows at the unchanged scale.
        if (texture_ == nullptr || texture_width_ != screen.width || texture_height_ != screen.height) {
            if (texture_ != nullptr)
                SDL_DestroyTexture(texture_);
            texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, screen.width,
                                         screen.height);
            texture_width_ = screen.width;
            texture_height_ = screen.height;
            int w = std::max(1, static_cast<int>(screen.width * scale_));
            int h = std::max(1, static_cast<int>(screen.height * scale_));
            SDL_SetWindowSize(window_, w, h);
        }
        // The next show tries again, because a null texture always counts as outdated.
        if (texture_ == nullptr)
            return;
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) != 0)
            return;
        for (int y = 0; y < screen.height; ++y) {
            // Rows in the texture may be padded, so each one starts at a multiple of pitch rather
            // than of 3 * width.
            auto* row = static_cast<std::uint8_t*>(pixels) + static_cast<std::size_t>(y) * pitch;
            for (int x = 0; x < screen.width; ++x) {
                std::uint8_t level = screen.at(x, y);
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = level;
            }
        }
        SDL_UnlockTexture(texture_);
        SDL_RenderClear(renderer_);
        // Without rectangles the whole texture is stretched over the whole window, which is where
        // the scaling happens.
        SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
        SDL_RenderPresent(renderer_);
    }

    // SDL's state and text_input_ change together; the flag decides how translate and key read the
    // keyboard.
    void set_text_input(bool on) override
    {
        if (on)
            SDL_StartTextInput();
        else
            SDL_StopTextInput();
        text_input_ = on;
    }

    std::vector<WindowAction> wait(int timeout_ms) override
    {
        std::vector<WindowAction> actions;
        SDL_Event event;
        // Sleeps until the first event, then the loop below empties the queue without waiting.
        // Negative timeouts become 0, as SDL takes -1 to mean waiting without end. The list can be
        // empty even after an event, since many yield no action.
        if (SDL_WaitEventTimeout(&event, std::max(timeout_ms, 0)) == 0)
            return actions;
        do
            translate(event, actions);
        while (SDL_PollEvent(&event) != 0);
        return actions;
    }

    // Gives the picture at the size of the renderer's output, that is after scaling, not at panel
    // size.
    bool capture(Framebuffer& out, std::string& error) override
    {
        int w = 0;
        int h = 0;
        if (SDL_GetRendererOutputSize(renderer_, &w, &h) != 0) {
            error = SDL_GetError();
            return false;
        }
        // Draw the last picture again: the back buffer is undefined after a present.
        SDL_RenderClear(renderer_);
        SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
        // Three bytes per pixel without padding, matching the pitch of w * 3 passed below.
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
        if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0) {
            error = SDL_GetError();
            return false;
        }
        SDL_RenderPresent(renderer_);
        out.reset(w, h, kWhite);
        // The weights add up to 1000, so a pure grey comes back unchanged: 200 * 1000 / 1000 =
        // 200. The loop relies on reset leaving w * h pixels.
        for (std::size_t i = 0; i < out.pixels.size(); ++i)
            out.pixels[i] = static_cast<std::uint8_t>((rgb[3 * i] * 299 + rgb[3 * i + 1] * 587 + rgb[3 * i + 2] * 114) / 1000);
        return true;
    }

private:
    void translate(const SDL_Event& event, std::vector<WindowAction>& actions)
    {
        switch (event.type) {
        case SDL_QUIT:
            actions.push_back({WindowAction::quit});
            break;
        case SDL_MOUSEBUTTONUP:
            if (event.button.button == SDL_BUTTON_LEFT) {
                WindowAction a{WindowAction::click};
                window_to_panel(scale_, event.button.x, event.button.y, a.x, a.y);
                actions.push_back(a);
            }
            break;
        case SDL_TEXTINPUT:
            // Text that arrives while no field is open is dropped.
            if (text_input_)
                actions.push_back({WindowAction::text, 0, 0, event.text.text});
            break;
        case SDL_KEYDOWN:
            key(event.key.keysym.sym, actions);
            break;
        case SDL_WINDOWEVENT:
            // Redraws from the kept texture at once, so the window does not stay blank until the
            // next show. It produces no action.
            if (event.window.event == SDL_WINDOWEVENT_EXPOSED && texture_ != nullptr) {
                SDL_RenderClear(renderer_);
                SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
                SDL_RenderPresent(renderer_);
            }
            break;
        default:
            break;
        }
    }

    // During text input the characters themselves come as SDL_TEXTINPUT, so only editing keys are
    // handled here. Backspace and Escape change meaning with the mode: erase and cancel while
    // typing, back otherwise.
    void key(SDL_Keycode sym, std::vector<WindowAction>& actions) const
    {
        if (text_input_) {
            if (sym == SDLK_BACKSPACE)
                actions.push_back({WindowAction::erase});
            else if (sym == SDLK_RETURN || sym == SDLK_KP_ENTER)
                actions.push_back({WindowAction::confirm});
            else if (sym == SDLK_ESCAPE)
                actions.push_back({WindowAction::cancel});
            return;
        }
        if (sym == SDLK_ESCAPE || sym == SDLK_BACKSPACE)
            actions.push_back({WindowAction::back});
    }

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int texture_width_ = 0;
    int texture_height_ = 0;
    // Set once in start and not recalculated when the panel turns.
    double scale_ = 1.0;
    bool text_input_ = false;
};

}  // namespace

std::unique_ptr<Window> Window::open(int panel_width, int panel_height, std::string& error)
{
    auto window = std::make_unique<SdlWindow>();
    // On failure error is already filled in, and leaving the function destroys the window with
    // whatever start had created.
    if (!window->start(panel_width, panel_height, error))
        return nullptr;
    return window;
}

}  // namespace inkemu
