#pragma once

#include "support/display_list.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <string>

namespace qgtest {

// One run of a program on the emulated platform, driven by a script (see
// platform/inkview/src/script.hpp): a folder for the script, the display
// list and screenshots.
class ScriptedRun {
public:
    // base with the emulator pointed at the script and the display list.
    RunOptions options(const std::string& script, RunOptions base = {}) const;
    std::string file(const std::string& name) const { return dir_.path(name); }
    DisplayList display_list() const { return read_display_list(file("display-list")); }

private:
    TempDir dir_;
};

}  // namespace qgtest
