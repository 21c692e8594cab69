#pragma once

// A settings file the application cannot load, say after an edit over SSH
// or USB. Rather than ending before anything is drawn, the application
// tells the owner why and lets them choose: close, leaving the file for
// them to correct, or move it aside under a name USB shows and start with
// the default settings.

#include "state.hpp"

namespace qg {

// Keeps last_error as the reason; from here on the start waits for the
// owner's choice. root is the install root, kept for the choice.
void note_unloadable_settings(const char* root);
// True from the note until the owner chose the defaults and they loaded.
bool settings_unloadable();
// At the init event: the dialog with the reason and the two choices.
void ask_about_settings(AppState& state);

}  // namespace qg
