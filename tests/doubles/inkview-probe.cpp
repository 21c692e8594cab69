// inkview-probe SCENARIO: a tiny application on our libinkview.so that the
// platform tests drive with scripts. It tells what it sees on standard
// output, one line per observation.
//
//   events     logs every event; the back key closes (CloseApp twice)
//   timers     one-shot timers: replaced, cleared, re-armed, and running
//              while a message, dialog, keyboard and progress bar are open
//   keyboard   a limited keyboard whose handler opens a second one
//   dialogs [MS]  dialogs (one opened from another's handler), progress bar,
//              and a message shown for MS (default 3000) milliseconds
//   draw       device texts, theme, fonts and resources, then one full redraw
//              with every drawing operation, and a drawing never updated
#include <inkview.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string scenario;

// Flushes after each line, because standard output to a pipe is buffered and a test waiting for a
// line would otherwise not see it while the probe runs.
void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// events

int events(int event, int p1, int p2)
{
    say("event " + std::to_string(event) + " " + std::to_string(p1) + " " + std::to_string(p2));
    // The size is asked for inside the handler, so the line shows what the library reports at the
    // moment of the event.
    if (event == INK_EVENT_ORIENTATION)
        say("screen " + std::to_string(ScreenWidth()) + " " + std::to_string(ScreenHeight()));
    if (event == INK_EVENT_KEY_PRESS && p1 == INK_KEY_BACK) {
        CloseApp();
        CloseApp();
    }
    return 0;
}

// timers

int ticks = 0;

// Canvas and clip are set back to the full screen first, so that the text is not cut off by what
// was set before. The new picture appears with FullUpdate.
void show_text(const std::string& text)
{
    SetCanvas(nullptr);
    SetClip(0, 0, ScreenWidth(), ScreenHeight());
    ClearScreen();
    DrawTextRect(20, 200, 600, 100, text.c_str(), INK_TEXT_LEFT);
    FullUpdate();
}

void replaced() { say("replaced timer fired"); }
// This line in the output means that ClearTimer did not work.
void cleared() { say("cleared timer fired"); }

// Timers fire once, so each tick arms the next under the same name from inside its own callback.
// Ticks 1 to 4 do so; the fifth draws "ticks: 5" and ends the chain.
void tick()
{
    ++ticks;
    say("tick " + std::to_string(ticks));
    if (ticks < 5)
        SetHardTimer("probe-tick", tick, 20);
    else
        show_text("ticks: " + std::to_string(ticks));
}

// The windows of the timers scenario report nothing when they close, so its output holds timer
// lines only.
void ignore_button(int) {}
void ignore_text(char*) {}

// Eight characters and the terminating NUL. It is global because the keyboard may still use it
// after timers() has returned.
char timer_keyboard_buffer[9];

int timers(int event, int, int)
{
    if (event != INK_EVENT_SHOW)
        return 0;
    // Set again, a pending timer takes the new period: this one must not
    // fire within the test.
    SetHardTimer("probe-replaced", replaced, 20);
    SetHardTimer("probe-replaced", replaced, 600000);
    SetHardTimer("probe-cleared", cleared, 10);
    // Takes the function, not the name, so each timer here that must be told apart has a callback
    // of its own.
    ClearTimer(cleared);
    // Ten minutes, so the message does not time out while the ticks run.
    Message(INK_ICON_INFORMATION, "Probe", "A message", 600000);
    Dialog(INK_ICON_INFORMATION, "Probe", "A dialog", "OK", nullptr, ignore_button);
    OpenKeyboard("A keyboard", timer_keyboard_buffer, 8, INK_KEYBOARD_TEXT, ignore_text);
    OpenProgressbar(INK_ICON_INFORMATION, "Probe", "A progress bar", 10, ignore_button);
    // Armed after the four windows are requested, so ticks show that open windows do not hold
    // timers up.
    SetHardTimer("probe-tick", tick, 20);
    return 0;
}

// keyboard: the first buffer has a canary after its limit + 1 bytes.

constexpr int kFirstLimit = 8;
// 16 bytes: indexes 0 to 8 belong to the keyboard, 9 to 15 are the canary.
char first_buffer[kFirstLimit + 1 + 7];
char second_buffer[6];

void second_done(char* text) { say(std::string("second ") + (text != nullptr ? text : "(none)")); }

// Checks the canary before anything else happens, then opens the second keyboard from inside this
// handler. A null text is reported as "(none)" and ends the chain.
void first_done(char* text)
{
    say(std::string("first ") + (text != nullptr ? text : "(none)"));
    bool intact = true;
    for (std::size_t i = kFirstLimit + 1; i < sizeof first_buffer; ++i)
        intact = intact && first_buffer[i] == 'Z';
    say(intact ? "canary intact" : "canary overwritten");
    if (text != nullptr) {
        // Clears what an earlier round may have left, so the second keyboard starts empty.
        second_buffer[0] = '\0';
        OpenKeyboard("Second", second_buffer, 5, INK_KEYBOARD_PASSWORD, second_done);
    }
}

int keyboard(int event, int, int)
{
    if (event != INK_EVENT_SHOW)
        return 0;
    // The fill must come before the copy. "2222" and its NUL then take bytes 0 to 4, which leaves
    // room for four more digits within the limit of 8.
    std::memset(first_buffer, 'Z', sizeof first_buffer);
    std::strcpy(first_buffer, "2222");
    OpenKeyboard("First", first_buffer, kFirstLimit, INK_KEYBOARD_DIGITS, first_done);
    return 0;
}

// dialogs

int message_ms = 3000;

void second_dialog(int button) { say("second dialog " + std::to_string(button)); }

void first_dialog(int button)
{
    say("first dialog " + std::to_string(button));
    // Button 2 is "Cancel", the second label; the first button ends the chain here.
    if (button == 2)
        Dialog(INK_ICON_ERROR, "Again", "Opened from the first dialog's handler", "OK", nullptr, second_dialog);
}

// The handler has to close the bar itself; nothing else in this scenario does.
void progress(int button)
{
    say("progress " + std::to_string(button));
    CloseProgressbar();
}

// Opens all three windows in one event without waiting for answers, so they overlap and the
// handlers report in the order in which the windows are closed.
int dialogs(int event, int, int)
{
    if (event != INK_EVENT_SHOW)
        return 0;
    OpenProgressbar(INK_ICON_INFORMATION, "Probe updates", "Checking for updates...", 0, progress);
    UpdateProgressbar("Downloading 1.2.3: 40 KB", 40);
    Dialog(INK_ICON_INFORMATION, "Probe updates", "Installed: 1\nAvailable: 2", "Download", "Cancel", first_dialog);
    Message(INK_ICON_ERROR, "Quillgate", "A short message", message_ms);
    return 0;
}

// draw

InkFont* normal = nullptr;
InkFont* large = nullptr;
// The order matters: redraw() dims index 1, "refresh". The count must match the array below and
// the loops that run to 5.
constexpr const char* kIcons[] = {"home", "refresh", "ci_diagnostic", "ci_search_for_updates", "info"};
// Filled at INIT and released with free() at EXIT. A missing resource leaves its entry null, and
// redraw() skips it.
InkBitmap* icons[5] = {};

void describe_device()
{
    say(std::string("model ") + GetDeviceModel());
    say(std::string("firmware ") + GetSoftwareVersion());
    say("screen " + std::to_string(ScreenWidth()) + " " + std::to_string(ScreenHeight()));
    say("caption " + std::to_string(GetCaptionHeight()));
    say("indents " + std::to_string(GetThemeInt("application.caption.button.left.indent.horizontal", 0)) + " " +
        std::to_string(GetThemeInt("application.caption.button.right.indent.horizontal", 0)));
    // The theme has no such key, so the default of 77 should come back.
    say("unknown theme key " + std::to_string(GetThemeInt("probe.no.such.key", 77)));
    // Printed again in redraw() after SetPanelType(0), so the output shows both values.
    say("panel " + std::to_string(GetPanelType()));
    say(std::string("default font ") + iv_get_default_font(0));
    for (int i = 0; i < 5; ++i) {
        icons[i] = GetResource(kIcons[i], nullptr);
        if (icons[i] == nullptr)
            say(std::string("resource ") + kIcons[i] + " missing");
        else
            say(std::string("resource ") + kIcons[i] + " " + std::to_string(icons[i]->width) + " " +
                std::to_string(icons[i]->height));
    }
    normal = OpenFont(iv_get_default_font(0), 32, 0);
    large = OpenFont(iv_get_default_font(0), 48, 1);
    say(normal != nullptr && large != nullptr ? "fonts open" : "font failed");
}

// Relies on describe_device() having loaded icons and fonts at INIT, and draws everything before a
// single FullUpdate.
void redraw()
{
    int w = ScreenWidth();
    int h = ScreenHeight();
    int caption = GetCaptionHeight();
    SetPanelType(0);
    say("panel " + std::to_string(GetPanelType()));
    SetCanvas(nullptr);
    SetClip(0, 0, w, h);
    ClearScreen();
    // Keeps 300 pixels free on each side: on a screen 1072 wide the title gets 472.
    InkRect title = {300, 0, w - 600, caption, INK_CAPTION_CENTERED};
    DrawApplicationCaption("Probe", &title);
    // Icons start at x 20, 80, 140, 200 and 260, centred in the caption's height: a 40 pixel icon
    // in a 100 pixel caption starts at y 30.
    for (int i = 0; i < 5; ++i)
        if (icons[i] != nullptr)
            DrawBitmap(20 + i * 60, (caption - icons[i]->height) / 2, icons[i]);
    // x 80 is 20 + 1 * 60, the place of icon 1. Change it together with the loop above, or the
    // dimming misses the icon.
    if (icons[1] != nullptr)
        DimArea(80, (caption - icons[1]->height) / 2, icons[1]->width, icons[1]->height, 0xFFFFFF);
    // Three squares side by side at x 40, 200 and 360: filled black, outline only, filled grey.
    FillArea(40, 200, 100, 100, 0x000000);
    DrawRect(200, 200, 100, 100, 0x000000);
    FillArea(360, 200, 100, 100, 0xAAAAAA);
    if (normal != nullptr)
        SetFont(normal, 0x000000);
    DrawTextRect(40, 400, 600, 300, "First line\nThe second line is long enough to wrap inside its box", INK_TEXT_LEFT);
    if (large != nullptr)
        SetFont(large, 0x555555);
    DrawTextRect(40, 800, 600, 100, "Large grey", INK_TEXT_LEFT);
    FullUpdate();
    // Drawn, never made visible.
    FillArea(500, 200, 100, 100, 0x000000);
}

int draw(int event, int, int)
{
    if (event == INK_EVENT_INIT)
        describe_device();
    if (event == INK_EVENT_SHOW)
        redraw();
    if (event == INK_EVENT_EXIT) {
        // Taken by reference so that the array entry itself becomes null, not a copy.
        for (InkBitmap*& icon : icons) {
            std::free(icon);
            icon = nullptr;
        }
        CloseFont(normal);
        CloseFont(large);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    scenario = argc > 1 ? argv[1] : "";
    // Only the dialogs scenario uses this. Text that is not a number gives 0.
    if (argc > 2)
        message_ms = std::atoi(argv[2]);
    InkEventHandler handler = scenario == "events"     ? events
                              : scenario == "timers"   ? timers
                              : scenario == "keyboard" ? keyboard
                              : scenario == "dialogs"  ? dialogs
                              : scenario == "draw"     ? draw
                                                       : nullptr;
    // An unknown or absent scenario ends with status 2 before the library is started.
    if (handler == nullptr) {
        std::fprintf(stderr, "usage: inkview-probe events|timers|keyboard|dialogs|draw\n");
        return 2;
    }
    InkViewMain(handler);
    // Appears only if InkViewMain returns instead of ending the process itself.
    say("main returned");
    return 0;
}
