#pragma once

// Settings and passwords edited on the reader: the choices take effect with
// one tap, ports and the FTP folder are typed on the on-screen keyboard, a
// password is typed twice. Every change is saved at once; the outcome goes
// into the card's message line.

#include "state.hpp"

#include <string_view>

namespace qg {

// Which keyboard is open, in AppState::editor.
enum class Editor : int {
    none = 0,
    ssh_port = 1,
    ftp_port = 2,
    passive_min = 3,
    passive_max = 4,
    ftp_root = 5,
    web_port = 6,
    new_password = 7,
    confirm_password = 8,
};

struct KeyboardSpec {
    const char* title;
    int limit;  // bytes the user may type; the buffer holds one more
    int mode;
};

KeyboardSpec keyboard_spec(Editor editor);

// Opens the keyboard for editors 1 to 7, unless the card's service runs,
// with why it opens in the card's message line ("": nothing).
void open_editor(AppState& state, Editor editor, const char* why = "");

// The callback of every keyboard: the edited buffer, or null when the user
// cancelled. Works on app_state.
void keyboard_done(char* text);

// A confirmed edit of editors 1 to 6.
void apply_text_edit(AppState& state, Editor editor, const char* text);

// The access choices: ssh-keys, ssh-password, ssh-both, ftp-password,
// ftp-anonymous.
void apply_choice(AppState& state, ControlId id);

// A new password: 12 characters or more (a UTF-8 character counts once),
// at most 1024 bytes, no line break.
bool acceptable_password(std::string_view password);

// Wipes edit_buffer and first_password.
void wipe_password_buffers(AppState& state);

}  // namespace qg
