/*
 * Turns a tapped control into its effect. perform_control maps the control's id to a tab change,
 * an editor, a settings choice or a service action. A start passes through check_start first,
 * which may divert it to a dialog for a copied key or to the keyboard for a password. Both answer
 * later through callbacks that call start_selected_service again, so every check is repeated with
 * the state of that moment. The offered key and its text are kept at file level to last until the
 * dialog's answer.
 */
#include "actions.hpp"

#include "control/client.hpp"
#include "credentials/authorized_keys.hpp"
#include "credentials/host_key.hpp"
#include "credentials/offered_key.hpp"
#include "credentials/verifier.hpp"
#include "diagnostics_file.hpp"
#include "editing.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "library_refresh.hpp"
#include "messages.hpp"
#include "screen.hpp"
#include "text_fit.hpp"
#include "update_flow.hpp"

namespace qg {

namespace {

// Only start goes on to the controller. The other values end the tap, and for refused the message
// has already been set by check_start.
enum class StartCheck { start, ask_password, offer_key, refused };

// Kept for the dialog's answer, which comes after the tap has returned.
OfferedKey offered;
char offer_text[kKeyLineSize];

// Where the owner's key belongs, in words and a path a computer shows.
void tell_where_keys_go(AppState& state)
{
    char shown[kMessageSize];
    // The wording depends on whether the keys are kept in a folder or in one file; both forms take
    // the same path argument.
    format_text(shown, sizeof shown, authorized_keys_is_folder(state.settings) ? text::kKeysFolder : text::kAddKey,
                storage_path(state.settings.state_dir));
    set_message(state, 0, shown);
}

StartCheck check_start(AppState& state)
{
    const Settings& s = state.settings;
    // A browser logs in with what the running service shows on its card.
    if (state.card == kWebCard)
        return StartCheck::start;
    if (state.card == kFtpCard) {
        // Anonymous FTP needs no password and starts at once.
        if (s.ftp_auth == FtpAuth::password && !password_configured(s, "ftp"))
            return StartCheck::ask_password;
        return StartCheck::start;
    }
    // With SshAuth::both a configured password does not replace the key: with 0 keys the start
    // ends in the offer or the instructions.
    if (s.auth != SshAuth::password && count_authorized_keys(s) == 0) {
        // Any result but 1 leads to the instructions, because the dialog can ask about one key
        // only.
        if (find_offered_key(s, offered) == 1)
            return StartCheck::offer_key;
        tell_where_keys_go(state);
        return StartCheck::refused;
    }
    // Reached with at least one key or in password mode. With SshAuth::both, 2 keys and no
    // password, the answer is ask_password.
    if (s.auth != SshAuth::key && !password_configured(s, "ssh"))
        return StartCheck::ask_password;
    return StartCheck::start;
}

void on_authorize_choice(int button)
{
    // The dialog hands back only a button number, so the state comes from the global.
    AppState& state = app_state;
    // Cleared first, because the start below may open a keyboard or another dialog, which would
    // set its own marks.
    state.dialog_busy = 0;
    // Only button 1 adds the key; any other answer counts as a no and shows where keys go.
    if (button != 1) {
        tell_where_keys_go(state);
    } else if (authorize_key(state.settings, offered) != 0) {
        set_message(state, 0, last_error);
    } else {
        set_message(state, 0, text::kKeyAuthorized);
        start_selected_service(state);
    }
    redraw_if_idle(state);
}

// A key file the owner copied into the state folder is shown with its
// fingerprint, to compare with the key's own, and added only on a yes.
void offer_key(AppState& state)
{
    format_text(offer_text, sizeof offer_text, text::kAuthorizeKeyText, offered.type, offered.fingerprint,
                offered.comment[0] != '\0' ? offered.comment : text::kNoComment, offered.name);
    // Stays set until on_authorize_choice runs; keyboard_done does not redraw while it is set.
    state.dialog_busy = 1;
    Dialog(INK_ICON_INFORMATION, text::kTitle, offer_text, text::kAuthorize, text::kNotNow, on_authorize_choice);
}

}  // namespace

void start_selected_service(AppState& state)
{
    const int card = state.card;
    if (service_running(state, card))
        return;
    switch (check_start(state)) {
    case StartCheck::refused:
        return;
    case StartCheck::offer_key:
        offer_key(state);
        return;
    case StartCheck::ask_password:
        open_editor(state, Editor::new_password, text::kSetPasswordFirst);
        // open_editor can refuse and leave editor at 0. The wish to start is then dropped, or a
        // later password change would start the service unasked.
        state.start_after_password = state.editor != 0 ? 1 : 0;
        return;
    case StartCheck::start:
        break;
    }
    char program[kPathSize];
    if (join_path(program, state.settings.root, "bin/quillgate") != 0)
        return;
    // The answer may take seconds: the tap shows at once.
    draw_changing(state, text::kStarting);
    if (controller_start(state.settings, state.services, service_word(card), program) != 0) {
        set_failure_message(state, card, last_error);
        return;
    }
    set_message(state, card, text::kDaemonStarted);
    if (card == kSshCard)
        host_key_fingerprint(state.settings, state.fingerprint_text);
}

void stop_selected_service(AppState& state)
{
    const int card = state.card;
    if (!service_running(state, card))
        return;
    draw_changing(state, text::kStopping);
    if (controller_stop(state.settings, state.services, service_word(card)) != 0)
        set_failure_message(state, card, last_error);
    else
        set_message(state, card, text::kDaemonStopped);
}

void refresh_library(AppState& state)
{
    // A nonzero pid means that a refresh is running, and a second one is not started beside it.
    if (state.library_refresh_pid != 0) {
        set_message(state, state.card, text::kRefreshRunning);
        return;
    }
    if (start_library_refresh(state, RefreshMode::normal) != 0) {
        set_message(state, state.card, last_error);
        return;
    }
    // Set only once the start has succeeded; a failure returns above and leaves the flag as it
    // was.
    state.library_refresh_pending = 1;
    set_all_messages(state, text::kRefreshStarted);
}

void perform_control(AppState& state, ControlId id)
{
    switch (id) {
    case ControlId::none: break;
    // A tab only changes state.card; nothing is drawn here. The start, stop and editor cases below
    // then act on that card.
    case ControlId::ssh_tab: state.card = kSshCard; break;
    case ControlId::ftp_tab: state.card = kFtpCard; break;
    case ControlId::web_tab: state.card = kWebCard; break;
    case ControlId::start: start_selected_service(state); break;
    case ControlId::stop: stop_selected_service(state); break;
    case ControlId::ssh_keys:
    case ControlId::ssh_password:
    case ControlId::ssh_both:
    case ControlId::ftp_password:
    case ControlId::ftp_anonymous: apply_choice(state, id); break;
    case ControlId::ssh_port: open_editor(state, Editor::ssh_port); break;
    case ControlId::ssh_set_password:
    // Both controls open the same editor, which takes the service from the selected card.
    case ControlId::ftp_set_password: open_editor(state, Editor::new_password); break;
    case ControlId::ftp_port: open_editor(state, Editor::ftp_port); break;
    case ControlId::ftp_passive_min: open_editor(state, Editor::passive_min); break;
    case ControlId::ftp_passive_max: open_editor(state, Editor::passive_max); break;
    case ControlId::ftp_root: open_editor(state, Editor::ftp_root); break;
    case ControlId::web_port: open_editor(state, Editor::web_port); break;
    case ControlId::save_diagnostics: save_diagnostics(state); break;
    case ControlId::refresh_library: refresh_library(state); break;
    case ControlId::home: CloseApp(); break;
    case ControlId::check_updates: check_for_updates(state); break;
    case ControlId::version: show_version_dialog(state); break;
    }
}

}  // namespace qg
