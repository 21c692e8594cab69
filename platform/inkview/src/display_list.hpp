#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace inkemu {

// The display list: one line per drawing call, per dialog, keyboard and
// progress-bar change, per delivered event and per driver command, in the
// order they happened. A line is a record kind and its fields, separated by
// TABs; inside a field a backslash, TAB and line feed are written as "\\",
// "\t" and "\n". Records, with their fields:
//
//   event N P1 P2              an event handed to the application
//   driver COMMAND             a command of the script or a window action
//   panel TYPE | canvas screen|other | clip X Y W H
//   clear X Y W H COLOUR       ClearScreen: a new frame starts
//   fill|rect|dim X Y W H COLOUR
//   bitmap X Y W H
//   text X Y W H COLOUR SIZE FLAGS TEXT
//   caption X Y W H FLAGS TEXT
//   update                     FullUpdate: the frame is now visible
//   font NAME SIZE MODE | font-failed NAME SIZE MODE
//   resource NAME W H | resource-missing NAME
//   timer NAME MS | timer-cleared NAME
//   message ICON MS TITLE TEXT | message-closed
//   dialog ICON TITLE TEXT BUTTON1 BUTTON2 | dialog-closed BUTTON
//   keyboard MODE LIMIT TITLE TEXT | keyboard-done TEXT | keyboard-cancelled
//   progressbar ICON PERCENT TITLE TEXT | progress PERCENT TEXT
//   progressbar-closed | progressbar-cancelled
//   close                      CloseApp
//   screenshot FILE
//   error TEXT                 the driver could not do what the script asked
//
// COLOUR is six hexadecimal digits. A missing second button is an empty
// field; the text typed on a password keyboard is written as one "*" per
// character.
class DisplayList {
public:
    DisplayList() = default;
    ~DisplayList();
    DisplayList(const DisplayList&) = delete;
    DisplayList& operator=(const DisplayList&) = delete;

    bool open(const std::string& path);
    bool active() const { return file_ != nullptr; }
    void record(std::string_view kind, std::initializer_list<std::string_view> fields);

private:
    std::FILE* file_ = nullptr;
};

std::string escape_field(std::string_view text);
std::string colour_field(int colour);

}  // namespace inkemu
