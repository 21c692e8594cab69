#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace inkemu {

// The commands of a driver script, one per line:
//
//   init | show | hide | foreground | background   events 21, 23, 24, 151, 152
//   orientation W H      the screen becomes W x H; event 32
//   tap X Y              pointer up at (X, Y): event 29
//   click X Y            a click at (X, Y) as a person makes it: on an open
//                        dialog, keyboard, progress bar or message it presses
//                        what is there, otherwise it is a tap
//   key N                key press: event 25 with key code N
//   event N [P1 [P2]]    any event
//   type TEXT            confirm the keyboard with TEXT as its content
//   cancel-keyboard
//   press N              press button N (from 1) of the dialog
//   cancel-progress      the user abandons the progress bar
//   wait MS              let timers run for MS milliseconds
//   wait-text MS TEXT    wait until TEXT is on screen, at most MS milliseconds
//   wait-file MS FILE    wait until FILE exists, at most MS milliseconds: a
//                        test's cue that something outside has happened
//   screenshot FILE      the panel as the user sees it, as PNG
//   window-screenshot FILE   what the desktop window shows, as PNG
//   exit                 the system closes the application: event 22
//
// TEXT and FILE are the rest of the line after one space, where "\n",
// "\t", "\\" and "\xHH" stand for a line feed, a TAB, a backslash and any
// byte. Empty lines and lines starting with "#" are skipped.
enum class CommandKind {
    init,
    show,
    hide,
    foreground,
    background,
    orientation,
    tap,
    click,
    key,
    event,
    type,
    cancel_keyboard,
    press,
    cancel_progress,
    wait,
    wait_text,
    wait_file,
    screenshot,
    window_screenshot,
    exit,
};

struct Command {
    CommandKind kind;
    std::vector<int> numbers;
    std::string text;
    int line = 0;
    std::string source;  // the line as written, for messages
};

// Returns false with "line N: reason" in error on the first bad line.
bool parse_script(std::string_view content, std::vector<Command>& commands, std::string& error);

}  // namespace inkemu
