/*
 * Turns InkView events into changes of the one AppState. handle_event writes log lines around
 * dispatch for selected events, and dispatch picks the handler. The init event checks the model
 * and the settings before finish_init loads the toolbar and then the fonts; when the settings need
 * the owner's decision, continue_start does that part later. Resuming renews the screen size,
 * toolbar and service status before drawing, while leaving cancels an update and stops the status
 * timer unless a library refresh still needs it. A tap passes through fresh controller status,
 * control_at and perform_control, in that order.
 */
#include "events.hpp"

#include "actions.hpp"
#include "control/client.hpp"
#include "credentials/host_key.hpp"
#include "fonts.hpp"
#include "foundation/report.hpp"
#include "layout.hpp"
#include "library_refresh.hpp"
#include "messages.hpp"
#include "screen.hpp"
#include "shutdown.hpp"
#include "state.hpp"
#include "status_timer.hpp"
#include "toolbar.hpp"
#include "update/reader.hpp"
#include "unloadable_settings.hpp"
#include "update_flow.hpp"

#include <cstdio>
#include <unistd.h>

namespace qg {

namespace {

constexpr int kMessageIcon = INK_ICON_ERROR;
constexpr int kMessageMs = 3000;
constexpr std::uint32_t kLoggedPointerEvents = 32;

void read_screen_size(AppState& state)
{
    state.screen_width = ScreenWidth();
    state.screen_height = ScreenHeight();
}

// Closing while the init event runs: nothing was shown or copied, so no
// library refresh follows at exit.
void close_at_init(AppState& state)
{
    state.exit_refresh_armed = 0;
    CloseApp();
}

// The init event's work once the reader and the settings are fine; false
// when it closed the application.
bool finish_init(AppState& state)
{
    // A nonzero answer ends the start here, before a toolbar or font has been loaded.
    if (offer_staged_update(state) != 0) {
        close_at_init(state);
        return false;
    }
    SetPanelType(0);
    // Has to come before open_fonts, which divides the screen size into lines and ems to choose
    // the font sizes.
    read_screen_size(state);
    if (!load_toolbar(state)) {
        Message(kMessageIcon, text::kTitle, text::kMissingToolbar, kMessageMs);
        close_at_init(state);
        return false;
    }
    if (!open_fonts(state)) {
        close_at_init(state);
        return false;
    }
    host_key_fingerprint(state.settings, state.fingerprint_text);
    note_automatic_refresh(state);
    return true;
}

void on_init(AppState& state)
{
    const char* model = GetDeviceModel();
    const char* firmware = GetSoftwareVersion();
    std::fprintf(stderr, text::kDeviceLine, model, firmware, firmware_api(firmware));
    if (!reader_supported(model, firmware)) {
        // main reads this flag after the event loop and then returns kFailed instead of kClosed.
        unsupported_reader = 1;
        Message(kMessageIcon, text::kTitle, text::kUnsupportedReader, kMessageMs);
        close_at_init(state);
        return;
    }
    // The init event returns here with no fonts open. waits_for_settings holds back show, tap and
    // repaint events until the question is settled, and continue_start then makes up for the rest.
    if (settings_unloadable()) {
        ask_about_settings(state);
        return;
    }
    finish_init(state);
}

void show_refresh_result(AppState& state)
{
    int refresh = poll_library_refresh(state);
    if (refresh > 0)
        set_all_messages(state, text::kRefreshFinished);
    else if (refresh < 0)
        set_all_messages(state, last_error);
}

void on_resume(AppState& state)
{
    SetPanelType(0);
    read_screen_size(state);
    if (!load_toolbar(state)) {
        CloseApp();
        return;
    }
    // Fetched before the redraw, so that the card shows what runs now and not what ran when the
    // application was last in front.
    controller_status(state.settings, state.services);
    state.foreground = 1;
    state.library_refresh_pending = 0;
    show_refresh_result(state);
    redraw_if_idle(state);
    clear_status_timer();
    arm_status_timer();
}

void on_leave(AppState& state)
{
    cancel_update(state);
    state.foreground = 0;
    clear_status_timer();
    // The refresh's outcome still has to be collected in the background.
    if (state.library_refresh_pid != 0 || state.library_refresh_pending != 0)
        arm_status_timer();
}

void on_orientation(AppState& state)
{
    read_screen_size(state);
    if (!load_toolbar(state)) {
        CloseApp();
        return;
    }
    redraw_if_idle(state);
}

// With no network, only these controls act: the rest would start or change
// a service nobody can reach.
bool acts_offline(ControlId id)
{
    switch (id) {
    case ControlId::ssh_tab:
    case ControlId::ftp_tab:
    case ControlId::web_tab:
    case ControlId::stop:
    case ControlId::save_diagnostics:
    case ControlId::refresh_library:
    case ControlId::home:
    case ControlId::check_updates:
    case ControlId::version:
        return true;
    default:
        return false;
    }
}

void on_pointer_up(AppState& state, int x, int y)
{
    if (state.dialog_busy != 0 || state.editor != 0)
        return;
    // Before the init event opened the fonts nothing is laid out yet.
    if (state.font_normal == nullptr)
        return;
    // perform_control follows at once and should find the services as they are at this tap, not as
    // the last timer tick saw them.
    controller_status(state.settings, state.services);
    ControlId id = control_at(state, x, y);
    if (state.network == 0 && !acts_offline(id))
        return;
    perform_control(state, id);
    // With a network, a tap on an empty spot also gets here, as none, and redraws.
    if (id != ControlId::home)
        redraw_if_idle(state);
}

bool logged(int event)
{
    switch (event) {
    case INK_EVENT_INIT:
    case INK_EVENT_EXIT:
    case INK_EVENT_SHOW:
    case INK_EVENT_HIDE:
    case INK_EVENT_ORIENTATION:
    case INK_EVENT_REACTIVATE:
    case INK_EVENT_ACTIVATE:
    case INK_EVENT_FOREGROUND:
    case INK_EVENT_BACKGROUND:
        return true;
    case INK_EVENT_POINTER_UP:
        // Taps 1 to 32 read the counts 0 to 31 and are logged; the 33rd reads 32 and is not.
        return pointer_log_count++ < kLoggedPointerEvents;
    default:
        return false;
    }
}

// While the owner decides about settings that cannot be loaded there is
// nothing to show or act on; the back key and the system may still close.
bool waits_for_settings(int event)
{
    // Init has to pass because on_init is what asks the question, and exit because it leads to
    // shutdown_app.
    return settings_unloadable() && event != INK_EVENT_INIT && event != INK_EVENT_EXIT &&
           event != INK_EVENT_KEY_PRESS;
}

void dispatch(AppState& state, int event, int parameter1, int parameter2)
{
    if (waits_for_settings(event))
        return;
    switch (event) {
    case INK_EVENT_INIT: on_init(state); break;
    case INK_EVENT_EXIT:
        // main makes the same check after InkViewMain returns; the flag keeps the two from both
        // shutting down.
        if (shutdown_done == 0)
            shutdown_app(state);
        break;
    case INK_EVENT_SHOW:
    case INK_EVENT_REACTIVATE:
    case INK_EVENT_ACTIVATE:
    case INK_EVENT_FOREGROUND: on_resume(state); break;
    case INK_EVENT_HIDE:
        // A dialog or keyboard can hide the screen without the user leaving; on_leave would then
        // cancel the update and clear the foreground flag.
        if (state.dialog_busy == 0 && state.editor == 0)
            on_leave(state);
        break;
    case INK_EVENT_BACKGROUND: on_leave(state); break;
    case INK_EVENT_KEY_PRESS:
        if (parameter1 == INK_KEY_BACK)
            CloseApp();
        break;
    case INK_EVENT_POINTER_UP: on_pointer_up(state, parameter1, parameter2); break;
    case INK_EVENT_ORIENTATION: on_orientation(state); break;
    case INK_EVENT_REPAINT: redraw_if_idle(state); break;
    default: break;
    }
}

}  // namespace

void continue_start(AppState& state)
{
    // False means that closing has already been requested, possibly with fonts still null, so
    // nothing may be drawn.
    if (finish_init(state))
        on_resume(state);
}

int handle_event(int event, int parameter1, int parameter2)
{
    AppState& state = app_state;
    // Asked once and kept, because logged() counts taps: a second call for the end line would use
    // up two of the 32 for one tap and could leave a begin line without its end.
    const bool log = logged(event);
    if (log)
        std::fprintf(stderr, text::kEventBegin, event, static_cast<long>(::getpid()), state.foreground, state.editor);
    dispatch(state, event, parameter1, parameter2);
    if (log)
        std::fprintf(stderr, text::kEventEnd, event, state.foreground);
    return 0;
}

}  // namespace qg
