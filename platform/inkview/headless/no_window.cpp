// The emulator built for the reader's CPU runs under qemu for tests, where
// no desktop is at hand: scripted runs only.
#include "window.hpp"

namespace inkemu {

std::unique_ptr<Window> Window::open(int, int, std::string& error)
{
    error = "this libinkview.so is built without a window";
    return nullptr;
}

}  // namespace inkemu
