// The script driver: plays a script of events, answers and checks against
// the application, for tests and for runs without a person.
#include "emulator.hpp"
#include "png_writer.hpp"
#include "script.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace inkemu {

namespace {

// This and file_exists have the shape run_until wants for done; the context must point to a
// std::string, here the command's text.
bool shows_text(const void* text) { return text_on_screen(*static_cast<const std::string*>(text)); }

bool file_exists(const void* path) { return ::access(static_cast<const std::string*>(path)->c_str(), F_OK) == 0; }

// Writes the composed picture straight from memory, so it works without a window, unlike
// window_screenshot.
bool screenshot(const std::string& path, std::string& error)
{
    Framebuffer screen = composed_screen();
    if (!write_png(path, screen, error))
        return false;
    record("screenshot", {path});
    return true;
}

bool window_screenshot(const std::string& path, std::string& error)
{
    Emulator& e = emulator();
    if (!e.window) {
        error = "there is no window";
        return false;
    }
    // Marked as changed first so that present_if_changed paints the current screen before the
    // window is captured, even if nothing was drawn since.
    screen_changed();
    present_if_changed();
    Framebuffer shown;
    if (!e.window->capture(shown, error) || !write_png(path, shown, error))
        return false;
    record("screenshot", {path});
    return true;
}

// Carries out one command; returns false with the reason when it cannot.
bool perform(const Command& c, std::string& error)
{
    // A number the command does not carry reads as 0, so an event given only its code is delivered
    // with both parameters 0.
    auto n = [&](std::size_t i) { return i < c.numbers.size() ? c.numbers[i] : 0; };
    switch (c.kind) {
    case CommandKind::init:
        deliver(INK_EVENT_INIT, 0, 0);
        return true;
    case CommandKind::show:
        deliver(INK_EVENT_SHOW, 0, 0);
        return true;
    case CommandKind::hide:
        deliver(INK_EVENT_HIDE, 0, 0);
        return true;
    case CommandKind::foreground:
        deliver(INK_EVENT_FOREGROUND, 0, 0);
        return true;
    case CommandKind::background:
        deliver(INK_EVENT_BACKGROUND, 0, 0);
        return true;
    case CommandKind::orientation:
        // The size changes before the event goes out, so the handler already sees the new one when
        // it asks for it.
        resize_screen(n(0), n(1));
        deliver(INK_EVENT_ORIENTATION, 0, 0);
        return true;
    case CommandKind::tap:
        // Goes straight to the application even while an overlay is open; click lets the overlay
        // take the press first.
        deliver(INK_EVENT_POINTER_UP, n(0), n(1));
        return true;
    case CommandKind::click:
        click(n(0), n(1));
        return true;
    case CommandKind::key:
        deliver(INK_EVENT_KEY_PRESS, n(0), 0);
        return true;
    case CommandKind::event:
        deliver(n(0), n(1), n(2));
        return true;
    case CommandKind::type:
        // The reason is set beforehand because the modal actions report only true or false;
        // run_script reads it only after a failure.
        error = "no keyboard is open";
        return confirm_keyboard(c.text);
    case CommandKind::cancel_keyboard:
        error = "no keyboard is open";
        return cancel_keyboard();
    case CommandKind::press:
        error = "no dialog with a button " + num(n(0)) + " is open";
        return press_dialog(n(0));
    case CommandKind::cancel_progress:
        error = "no progress bar is open";
        return cancel_progress();
    case CommandKind::wait:
        // The result is not needed: if the application closes during the wait, run_script notices
        // before the next command.
        run_until(now_ms() + n(0));
        return true;
    case CommandKind::wait_text:
        run_until(now_ms() + n(0), shows_text, &c.text);
        // The screen is asked again instead of relying on run_until's result, so what counts is
        // whether the text is there when the wait ends, however it ended.
        if (!text_on_screen(c.text)) {
            error = "\"" + c.text + "\" was not on screen within " + num(n(0)) + " ms";
            return false;
        }
        return true;
    case CommandKind::wait_file:
        run_until(now_ms() + n(0), file_exists, &c.text);
        if (!file_exists(&c.text)) {
            error = c.text + " did not appear within " + num(n(0)) + " ms";
            return false;
        }
        return true;
    case CommandKind::screenshot:
        return screenshot(c.text, error);
    case CommandKind::window_screenshot:
        return window_screenshot(c.text, error);
    case CommandKind::exit:
        system_close();
        return true;
    }
    return true;
}

}  // namespace

void run_script(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::vector<Command> commands;
    std::string error;
    if (!in) {
        script_failure("cannot read the script " + path);
        return;
    }
    // The whole script is parsed before the first command runs, so a mistake near its end fails
    // the run before the application receives any event from it.
    if (!parse_script(content.str(), commands, error)) {
        script_failure(path + ": " + error);
        return;
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Command& c = commands[i];
        // Also delivers the exit event when the previous command made the application call
        // CloseApp. The remaining commands are then skipped with a note on stderr, without
        // script_failure, so this alone does not mark the run as failed.
        if (finish_if_closing()) {
            std::fprintf(stderr, "inkview emulator: the application closed before line %d of %s\n", c.line,
                         path.c_str());
            return;
        }
        // Recorded before it is carried out, so that the events and drawing it causes follow its
        // line in the display list.
        record("driver", {c.source});
        if (!perform(c, error)) {
            script_failure(path + ": line " + num(c.line) + ": " + error + ": " + c.source);
            return;
        }
    }
    // The end of the script is the end of the run.
    system_close();
}

}  // namespace inkemu
