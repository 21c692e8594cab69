#pragma once

#include <inkview.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inkemu {

// What the platform shows over the application. Each kind is open at most
// once; opening it again replaces it.
struct MessageBox {
    int icon = 0;
    std::string title;
    std::string text;
    std::int64_t closes_at = 0;  // monotonic milliseconds
};

struct DialogBox {
    int icon = 0;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    InkDialogHandler handler = nullptr;
};

struct KeyboardBox {
    std::string title;
    char* buffer = nullptr;
    int limit = 0;
    int mode = 0;
    InkKeyboardHandler handler = nullptr;
    std::string typed;  // what the text field holds now
};

struct ProgressBox {
    int icon = 0;
    std::string title;
    std::string text;
    int percent = 0;
    InkDialogHandler handler = nullptr;
};

struct Modals {
    std::optional<MessageBox> message;
    std::optional<DialogBox> dialog;
    std::optional<KeyboardBox> keyboard;
    std::optional<ProgressBox> progress;

    bool any() const { return message || dialog || keyboard || progress; }
};

// A password keyboard never shows or records what was typed.
std::string masked(const KeyboardBox& keyboard, const std::string& text);

}  // namespace inkemu
