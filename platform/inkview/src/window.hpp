#pragma once

#include "framebuffer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace inkemu {

// What a person did in the window.
struct WindowAction {
    enum Kind { click, back, quit, text, erase, confirm, cancel } kind;
    int x = 0;  // click: panel coordinates
    int y = 0;
    std::string typed = {};
};

// The panel scaled to fit the desktop, for people.
class Window {
public:
    // Null when there is no display to open a window on.
    static std::unique_ptr<Window> open(int panel_width, int panel_height, std::string& error);
    virtual ~Window() = default;

    virtual void show(const Framebuffer& screen) = 0;
    // Typing goes to the text field while a keyboard is open.
    virtual void set_text_input(bool on) = 0;
    // Waits at most timeout_ms for input and returns what happened.
    virtual std::vector<WindowAction> wait(int timeout_ms) = 0;
    // What the window shows now, in grey levels.
    virtual bool capture(Framebuffer& out, std::string& error) = 0;
};

// The scale that fits a panel into a desktop area, at most 1.
double fit_scale(int panel_width, int panel_height, int area_width, int area_height);
// Window coordinates back to panel coordinates.
void window_to_panel(double scale, int wx, int wy, int& px, int& py);

}  // namespace inkemu
