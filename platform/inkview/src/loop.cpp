// The event loop: delivery of events, timers on the monotonic clock, and
// what the driver and the window do to dialogs, keyboards and messages.
#include "emulator.hpp"
#include "overlay.hpp"
#include "png_writer.hpp"
#include "text_layout.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace inkemu {

namespace {

// The signal handler does no more than set this flag, since few calls are allowed inside one. The
// loops look at it between waits, and it is not set back.
volatile std::sig_atomic_t signalled = 0;

void on_signal(int) { signalled = 1; }

void sleep_ms(std::int64_t ms)
{
    // The time is split for nanosleep: 50 ms is 0 s and 50,000,000 ns. A signal ends the sleep
    // early and the rest is not made up, so the loop sees the flag at once.
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    nanosleep(&pause, nullptr);
}

// The longest sleep, so that a signal is noticed soon.
constexpr std::int64_t kSlice = 50;
// How often a condition such as a text on screen is checked.
constexpr std::int64_t kPollInterval = 10;

void end_with_failure_status()
{
    if (emulator().script_failed) {
        // _exit skips the remaining exit handlers and the usual flushing, so buffered output has
        // to be written first.
        std::fflush(nullptr);
        ::_exit(kScriptFailedStatus);
    }
}

void handle(const WindowAction& action)
{
    Emulator& e = emulator();
    switch (action.kind) {
    case WindowAction::click:
        record("driver", {"window click " + num(action.x) + " " + num(action.y)});
        click(action.x, action.y);
        break;
    case WindowAction::back:
        record("driver", {"window back key"});
        deliver(INK_EVENT_KEY_PRESS, INK_KEY_BACK, 0);
        break;
    case WindowAction::quit:
        record("driver", {"window closed"});
        system_close();
        break;
    case WindowAction::text:
        if (e.modals.keyboard) {
            KeyboardBox& k = *e.modals.keyboard;
            // Old and new text are joined before the limit is applied, so it holds for the whole
            // entry. A negative limit counts as 0, as it would otherwise turn into a huge size.
            std::string joined = k.typed + action.typed;
            k.typed.assign(joined, 0, utf8_prefix(joined, static_cast<std::size_t>(std::max(k.limit, 0))));
            // This copy holds what was typed and is overwritten before it is freed; a plain memset
            // here could be optimised away.
            explicit_bzero(joined.data(), joined.size());
            screen_changed();
        }
        break;
    case WindowAction::erase:
        if (e.modals.keyboard && !e.modals.keyboard->typed.empty()) {
            std::string& t = e.modals.keyboard->typed;
            std::size_t end = t.size() - 1;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so stepping back over them
            // removes a whole one: for a final C3 A9, end moves to C3 and both bytes go.
            while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80)
                --end;
            t.resize(end);
            screen_changed();
        }
        break;
    case WindowAction::confirm:
        if (e.modals.keyboard)
            confirm_keyboard(e.modals.keyboard->typed);
        break;
    case WindowAction::cancel:
        cancel_keyboard();
        break;
    }
    // Read afresh after the action, because a handler called by it may have opened or closed a
    // keyboard.
    if (e.window)
        e.window->set_text_input(e.modals.keyboard.has_value());
}

// A person gets to read a message the application showed on its way out,
// until it times out or they click or close the window.
void linger_on_message()
{
    Emulator& e = emulator();
    // The application is closed by now, so run_until would return at once and never expire the
    // message. This loop therefore watches the time, the signal and the window itself.
    while (e.window && e.modals.message && signalled == 0) {
        std::int64_t now = now_ms();
        if (now >= e.modals.message->closes_at)
            break;
        present_if_changed();
        auto actions = e.window->wait(static_cast<int>(std::min(e.modals.message->closes_at - now, kSlice)));
        if (std::any_of(actions.begin(), actions.end(), [](const WindowAction& a) {
                return a.kind == WindowAction::click || a.kind == WindowAction::quit;
            }))
            break;
    }
}

}  // namespace

std::int64_t now_ms()
{
    // Setting the wall clock does not move this one, so timers and messages keep their length.
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

void deliver(int event, int p1, int p2)
{
    Emulator& e = emulator();
    if (e.closed || e.handler == nullptr)
        return;
    // Recorded before the call, so whatever the handler records comes after its event.
    record("event", {num(event), num(p1), num(p2)});
    e.handler(event, p1, p2);
}

bool finish_if_closing()
{
    Emulator& e = emulator();
    if (e.closed)
        return true;
    if (!e.close_requested)
        return false;
    // The exit event has to go out before closed is set, because deliver drops everything
    // afterwards. Timers are cleared last, so those set by the exit handler go too.
    deliver(INK_EVENT_EXIT, 0, 0);
    e.closed = true;
    e.timers.clear();
    return true;
}

void system_close()
{
    Emulator& e = emulator();
    if (e.closed)
        return;
    e.close_requested = true;
    finish_if_closing();
}

void screen_changed() { emulator().window_stale = true; }

void present_if_changed()
{
    Emulator& e = emulator();
    if (!e.window || !e.window_stale)
        return;
    // Several changes between two waits cost one redraw, since they all set the same flag.
    e.window_stale = false;
    e.window->show(composed_screen());
}

// A pass does at most one piece of due work, closing, expiring a message or running one timer, and
// then starts over, because a callback may have changed any of these. done and the deadline are
// looked at only when nothing is due, so due work runs even if the deadline has already passed.
bool run_until(std::int64_t deadline, bool (*done)(const void*), const void* context)
{
    Emulator& e = emulator();
    for (;;) {
        if (signalled != 0)
            system_close();
        if (finish_if_closing())
            return false;
        std::int64_t now = now_ms();
        if (e.modals.message && now >= e.modals.message->closes_at) {
            close_message();
            continue;
        }
        // The earliest timer comes first, and of those due at the same time the one set first.
        auto next = std::min_element(e.timers.begin(), e.timers.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next != e.timers.end() && next->due <= now) {
            // The timer is taken out before its callback runs: it fires once, and the callback may
            // set or clear timers, which would make next invalid.
            InkTimerProc callback = next->callback;
            e.timers.erase(next);
            callback();
            continue;
        }
        if (done != nullptr && done(context))
            return true;
        if (now >= deadline)
            return true;
        // With a timer due in 30 ms and the deadline in 200 ms, the wait is 30 ms, or 10 ms when
        // done is given. The slice also keeps the difference within an int when the deadline is
        // INT64_MAX.
        std::int64_t wake = std::min(deadline, now + kSlice);
        if (next != e.timers.end())
            wake = std::min(wake, next->due);
        if (e.modals.message)
            wake = std::min(wake, e.modals.message->closes_at);
        if (done != nullptr)
            wake = std::min(wake, now + kPollInterval);
        if (e.window) {
            present_if_changed();
            for (const WindowAction& action : e.window->wait(static_cast<int>(wake - now))) {
                handle(action);
                // An action may close the application; the remaining actions of the batch are then
                // dropped.
                if (finish_if_closing())
                    return false;
            }
        } else {
            sleep_ms(wake - now);
        }
    }
}

void click(int x, int y)
{
    Emulator& e = emulator();
    std::optional<OverlayKind> top = top_overlay(e.modals);
    if (!top) {
        deliver(INK_EVENT_POINTER_UP, x, y);
        return;
    }
    // A message closes wherever the click lands, so no button is looked up.
    if (*top == OverlayKind::message) {
        close_message();
        return;
    }
    int button = hit_overlay_button(e.modals, e.width, e.height, x, y);
    // A click beside the buttons is swallowed, and the application hears nothing of it while an
    // overlay is on top.
    if (button == 0)
        return;
    if (*top == OverlayKind::dialog)
        press_dialog(button);
    else if (*top == OverlayKind::keyboard && button == 1)
        confirm_keyboard(e.modals.keyboard->typed);
    else if (*top == OverlayKind::keyboard)
        cancel_keyboard();
    else
        cancel_progress();
}

// text is taken by value because callers pass the box's own typed string, and the box is taken
// apart here.
bool confirm_keyboard(std::string text)
{
    Emulator& e = emulator();
    if (!e.modals.keyboard)
        return false;
    KeyboardBox k = std::move(*e.modals.keyboard);
    e.modals.keyboard.reset();
    std::size_t length = utf8_prefix(text, static_cast<std::size_t>(k.limit));
    // The application's buffer needs room for the cut text and one more byte for the closing zero.
    std::memcpy(k.buffer, text.data(), length);
    k.buffer[length] = '\0';
    record("keyboard-done", {masked(k, text.substr(0, length))});
    // text and k.typed are overwritten before the handler runs, which gets the entry in the
    // application's buffer.
    explicit_bzero(text.data(), text.size());
    explicit_bzero(k.typed.data(), k.typed.size());
    screen_changed();
    // The handler may open the keyboard again; this one is already gone.
    if (k.handler != nullptr)
        k.handler(k.buffer);
    return true;
}

bool cancel_keyboard()
{
    Emulator& e = emulator();
    if (!e.modals.keyboard)
        return false;
    KeyboardBox k = std::move(*e.modals.keyboard);
    e.modals.keyboard.reset();
    explicit_bzero(k.typed.data(), k.typed.size());
    record("keyboard-cancelled", {});
    screen_changed();
    // Null tells the handler that the entry was cancelled; the application's buffer is left as it
    // was.
    if (k.handler != nullptr)
        k.handler(nullptr);
    return true;
}

bool press_dialog(int button)
{
    Emulator& e = emulator();
    // Buttons count from 1: a dialog with two accepts 1 and 2, while 0 or 3 returns false and
    // leaves it open.
    if (!e.modals.dialog || button < 1 || button > static_cast<int>(e.modals.dialog->buttons.size()))
        return false;
    // The handler is copied because reset destroys the dialog. The dialog is gone before the call,
    // so the handler may open the next one.
    InkDialogHandler handler = e.modals.dialog->handler;
    e.modals.dialog.reset();
    record("dialog-closed", {num(button)});
    screen_changed();
    if (handler != nullptr)
        handler(button);
    return true;
}

bool cancel_progress()
{
    Emulator& e = emulator();
    if (!e.modals.progress)
        return false;
    InkDialogHandler handler = e.modals.progress->handler;
    e.modals.progress.reset();
    record("progressbar-cancelled", {});
    screen_changed();
    // The bar has one button, Cancel.
    if (handler != nullptr)
        handler(1);
    return true;
}

bool close_message()
{
    Emulator& e = emulator();
    if (!e.modals.message)
        return false;
    e.modals.message.reset();
    record("message-closed", {});
    screen_changed();
    return true;
}

void resize_screen(int width, int height)
{
    Emulator& e = emulator();
    // A size below 1 becomes 1, so there is always a pixel to draw on. Both pictures turn white,
    // and their text lists are emptied with them, as they tell what the pictures hold.
    e.width = std::max(width, 1);
    e.height = std::max(height, 1);
    e.frame.reset(e.width, e.height, kWhite);
    e.visible.reset(e.width, e.height, kWhite);
    e.clip = e.frame.bounds();
    e.frame_texts.clear();
    e.visible_texts.clear();
    screen_changed();
}

Framebuffer composed_screen()
{
    Emulator& e = emulator();
    // Overlays are drawn on a copy, so closing one needs no repair of the picture beneath it.
    Framebuffer screen = e.visible;
    if (e.modals.any()) {
        draw_overlays(screen, e.modals, {e.title_face.get(), e.plain_face.get()});
        // Drawing overlays can leave levels between the panel's sixteen, for example at the edges
        // of letters, so the picture is quantized again in place.
        quantize_to_panel(screen.pixels, screen.pixels);
    }
    return screen;
}

bool text_on_screen(std::string_view text)
{
    Emulator& e = emulator();
    // The text must lie within one recorded string; one split over two strings is not found. Text
    // drawn into the frame but not yet shown does not count.
    auto contains = [&](const std::string& shown) { return shown.find(text) != std::string::npos; };
    if (std::any_of(e.visible_texts.begin(), e.visible_texts.end(), contains))
        return true;
    std::vector<std::string> overlays = overlay_texts(e.modals);
    return std::any_of(overlays.begin(), overlays.end(), contains);
}

void script_failure(const std::string& message)
{
    Emulator& e = emulator();
    // Set before closing, as the exit handler reads it later. The application still gets its exit
    // event and may end in its usual way.
    e.script_failed = true;
    record("error", {message});
    std::fprintf(stderr, "inkview emulator: %s\n", message.c_str());
    system_close();
}

}  // namespace inkemu

using namespace inkemu;

extern "C" {

void InkViewMain(InkEventHandler handler)
{
    Emulator& e = emulator();
    // A call from inside a running InkViewMain returns at once; the handler is cleared when the
    // outer one ends.
    if (handler == nullptr || e.handler != nullptr)
        return;
    e.handler = handler;
    // An atexit entry cannot be taken back, so it is made once for the process.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(end_with_failure_status);
    }
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int = {};
    struct sigaction old_term = {};
    // The previous signal handling is kept and put back before InkViewMain returns.
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);

    const char* script = std::getenv(kScriptVariable);
    const char* window_wanted = std::getenv(kWindowVariable);
    // A run without a script asks for a window and goes on if there is none. A scripted run asks
    // only when the variable is exactly 1, and then ends if none can be opened.
    if (script == nullptr || (window_wanted != nullptr && std::strcmp(window_wanted, "1") == 0)) {
        std::string error;
        e.window = Window::open(e.width, e.height, error);
        if (!e.window && script != nullptr)
            fatal("no window: " + error);
        if (!e.window)
            std::fprintf(stderr, "inkview emulator: no window (%s); running without one until the application closes\n",
                         error.c_str());
        // Makes the first wait draw the window even if the application has shown nothing yet.
        screen_changed();
    }

    deliver(INK_EVENT_INIT, 0, 0);
    // The handler may ask to close during either event, so this is checked after both; a close
    // during init means that show is not delivered.
    if (!finish_if_closing())
        deliver(INK_EVENT_SHOW, 0, 0);
    if (!finish_if_closing()) {
        if (script != nullptr)
            run_script(script);
        else
            run_until(INT64_MAX);
    }
    if (script == nullptr)
        linger_on_message();
    e.window.reset();
    e.handler = nullptr;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

void CloseApp(void)
{
    record("close", {});
    // Only a request: the exit event waits for the loop's next check, so it does not arrive inside
    // the handler or timer that called this.
    emulator().close_requested = true;
}

void SetHardTimer(const char* name, InkTimerProc callback, int milliseconds)
{
    Emulator& e = emulator();
    if (callback == nullptr)
        return;
    // A timer is known by its callback and not by its name, so setting it again replaces the
    // earlier one.
    std::erase_if(e.timers, [&](const Timer& t) { return t.callback == callback; });
    std::string label = name != nullptr ? name : "";
    record("timer", {label, num(milliseconds)});
    // A negative delay counts as 0. The rising order number decides between timers due in the same
    // millisecond.
    e.timers.push_back({callback, label, now_ms() + std::max(milliseconds, 0), e.timer_order++});
}

void ClearTimer(InkTimerProc callback)
{
    Emulator& e = emulator();
    for (auto it = e.timers.begin(); it != e.timers.end(); ++it) {
        if (it->callback == callback) {
            record("timer-cleared", {it->name});
            e.timers.erase(it);
            // SetHardTimer leaves at most one timer per callback, so the search can stop here; the
            // erase has also made the iterator invalid.
            return;
        }
    }
}

}  // extern "C"
