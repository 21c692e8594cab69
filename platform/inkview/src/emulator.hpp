#pragma once

#include "display_list.hpp"
#include "font.hpp"
#include "framebuffer.hpp"
#include "modals.hpp"
#include "profile.hpp"
#include "window.hpp"

#include <inkview.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct InkFont {
    std::unique_ptr<inkemu::Face> face;
    std::string name;
    int mode = 0;
};

namespace inkemu {

// The emulator's settings, all from its own environment variables.
inline constexpr const char* kScriptVariable = "QG_EMU_SCRIPT";
inline constexpr const char* kDisplayListVariable = "QG_EMU_DISPLAY_LIST";
inline constexpr const char* kProfileVariable = "QG_EMU_PROFILE";
inline constexpr const char* kFaultsVariable = "QG_EMU_FAULTS";
inline constexpr const char* kWindowVariable = "QG_EMU_WINDOW";

// Exit status of a run whose script could not be carried out (replaces the
// application's own), and of a run with a bad emulator setting.
inline constexpr int kScriptFailedStatus = 86;

struct Timer {
    InkTimerProc callback;
    std::string name;
    std::int64_t due;
    std::uint64_t order;
};

struct Emulator {
    Profile profile{};
    Faults faults;
    int width = 0;
    int height = 0;
    int panel_type = 0;

    Framebuffer frame;    // where drawing goes
    Framebuffer visible;  // what the last FullUpdate showed
    Rect clip;
    std::vector<std::string> frame_texts;
    std::vector<std::string> visible_texts;

    InkFont* font = nullptr;
    int text_colour = 0;
    std::unique_ptr<Face> plain_face;    // text drawn before any SetFont; overlay texts
    std::unique_ptr<Face> title_face;    // overlay titles
    std::unique_ptr<Face> caption_face;  // the caption's title
    int fonts_opened = 0;

    std::vector<Timer> timers;
    std::uint64_t timer_order = 0;
    Modals modals;
    DisplayList list;

    InkEventHandler handler = nullptr;
    bool close_requested = false;
    bool closed = false;  // the exit event went out; nothing more is delivered
    bool script_failed = false;
    std::unique_ptr<Window> window;
    bool window_stale = false;
};

// The one emulator of the process, set up from the environment on first use.
Emulator& emulator();

std::int64_t now_ms();
void record(std::string_view kind, std::initializer_list<std::string_view> fields);
std::string num(long value);
// Ends the process after a bad emulator setting.
[[noreturn]] void fatal(const std::string& message);

// What the panel shows with the overlays on top; and whether a text is on it.
Framebuffer composed_screen();
bool text_on_screen(std::string_view text);
// Tells the window that the picture changed.
void screen_changed();

// Event delivery and the parts of the loop the driver and window use.
void deliver(int event, int p1, int p2);
// Delivers the exit event once after CloseApp or at the system's request;
// true once the application is closed.
bool finish_if_closing();
void system_close();
// Runs timers and closes an expired message until deadline or until the
// application closed (false) or, when given, done holds.
bool run_until(std::int64_t deadline, bool (*done)(const void*) = nullptr, const void* context = nullptr);

// A click as a person makes it: on an overlay it presses what is there,
// otherwise it is a pointer-up event.
void click(int x, int y);
// Modal actions; false when there is no such thing open.
bool confirm_keyboard(std::string text);
bool cancel_keyboard();
bool press_dialog(int button);
bool cancel_progress();
bool close_message();
void resize_screen(int width, int height);

// Shows the composed screen in the window when it changed.
void present_if_changed();

// The script driver: runs the script after init and show. Returns when the
// application has closed.
void run_script(const std::string& path);
// A run that fails makes the process end with kScriptFailedStatus.
void script_failure(const std::string& message);

}  // namespace inkemu
