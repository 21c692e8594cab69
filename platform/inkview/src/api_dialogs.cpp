// Keyboard, message, dialog and progress bar: none blocks; each shows over
// the screen until the driver or a person answers it.
#include "emulator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace inkemu;

namespace {

// Every title and text passes through here, since building a std::string from a null pointer is
// undefined; a null argument becomes an empty string in the box and in the display list.
std::string text_of(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

extern "C" {

// Opens or replaces the single keyboard. The box keeps the caller's buffer, which the handler gets
// back on confirmation, so the buffer must outlive this call and hold limit + 1 bytes.
void OpenKeyboard(const char* title, char* buffer, int limit, int mode, InkKeyboardHandler handler)
{
    Emulator& e = emulator();
    if (buffer == nullptr || limit < 0) {
        std::fprintf(stderr, "inkview emulator: OpenKeyboard needs a buffer and a limit of 0 or more\n");
        return;
    }
    KeyboardBox k{text_of(title), buffer, limit, mode, handler, {}};
    // The search for the terminator stops at limit, so an unterminated buffer is never read past
    // its first limit bytes. With limit 5, "abc" gives three characters, and five characters
    // without a terminator give all five.
    std::string initial(buffer, std::find(buffer, buffer + limit, '\0'));
    k.typed = initial;
    // masked gets the box as well as the text because the box carries the mode: a password
    // keyboard must reach the display list as stars, not as the text itself.
    record("keyboard", {num(mode), num(limit), k.title, masked(k, initial)});
    // The initial text may be a password, so this copy is overwritten before its memory is
    // released. It has to come after the record, which still reads it.
    explicit_bzero(initial.data(), initial.size());
    // A keyboard that is already open is replaced without its handler being called here. Its typed
    // text is wiped first, because the assignment below gives that memory up.
    if (e.modals.keyboard)
        explicit_bzero(e.modals.keyboard->typed.data(), e.modals.keyboard->typed.size());
    e.modals.keyboard = std::move(k);
    if (e.window)
        e.window->set_text_input(true);
    screen_changed();
}

void Message(int icon, const char* title, const char* text, int milliseconds)
{
    Emulator& e = emulator();
    // The box stores the moment it expires, not a duration. A negative time counts as 0, which
    // makes the message due at once instead of setting a deadline in the past.
    e.modals.message = MessageBox{icon, text_of(title), text_of(text), now_ms() + std::max(milliseconds, 0)};
    record("message", {num(icon), num(milliseconds), text_of(title), text_of(text)});
    screen_changed();
}

void Dialog(int icon, const char* title, const char* text, const char* button1, const char* button2_or_null,
            InkDialogHandler handler)
{
    Emulator& e = emulator();
    // The list of buttons starts with the first one and grows only when a second is given, so its
    // size is the number of buttons on show. A null first label still makes a button, with an
    // empty label.
    DialogBox d{icon, text_of(title), text_of(text), {text_of(button1)}, handler};
    if (button2_or_null != nullptr)
        d.buttons.push_back(button2_or_null);
    // Recorded before the move below, which would leave d's strings in no state to be read. A
    // missing second button still gets a field, an empty one, so the record keeps its number of
    // fields.
    record("dialog", {num(icon), d.title, d.text, d.buttons[0], text_of(button2_or_null)});
    e.modals.dialog = std::move(d);
    screen_changed();
}

void OpenProgressbar(int icon, const char* title, const char* text, int percent, InkDialogHandler handler)
{
    Emulator& e = emulator();
    e.modals.progress = ProgressBox{icon, text_of(title), text_of(text), percent, handler};
    record("progressbar", {num(icon), num(percent), text_of(title), text_of(text)});
    screen_changed();
}

void UpdateProgressbar(const char* text, int percent)
{
    Emulator& e = emulator();
    // An update with no bar open changes nothing and leaves no record, so an application may send
    // a late one after the bar has been cancelled.
    if (!e.modals.progress)
        return;
    e.modals.progress->text = text_of(text);
    e.modals.progress->percent = percent;
    record("progress", {num(percent), text_of(text)});
    screen_changed();
}

void CloseProgressbar(void)
{
    Emulator& e = emulator();
    if (!e.modals.progress)
        return;
    // Closing from the application drops the box without calling its handler.
    e.modals.progress.reset();
    record("progressbar-closed", {});
    screen_changed();
}

}  // extern "C"
