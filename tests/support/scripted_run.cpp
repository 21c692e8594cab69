/*
 * Writes the script into the run's folder and points the emulator's variables there, replacing
 * values base already had.
 */
#include "support/scripted_run.hpp"

#include "support/install_root.hpp"

namespace qgtest {

RunOptions ScriptedRun::options(const std::string& script, RunOptions base) const
{
    write_file(file("script"), script);
    base.env["QG_EMU_SCRIPT"] = file("script");
    base.env["QG_EMU_DISPLAY_LIST"] = file("display-list");
    return base;
}

}  // namespace qgtest
