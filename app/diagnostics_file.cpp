#include "diagnostics_file.hpp"

#include "diagnostics/doctor.hpp"
#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"
#include "messages.hpp"
#include "recent_logs.hpp"
#include "session/session.hpp"
#include "update/reader.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

void write_application_part(const AppState& state, std::FILE* out)
{
    const char* model = GetDeviceModel();
    const char* firmware = GetSoftwareVersion();
    std::fprintf(out, "Device: %s\nFirmware: %s\nFirmware API: %u\nVersion: %s (%s)\n", model, firmware,
                 firmware_api(firmware), program_version(), program_platform());
    std::fprintf(out, "UI viewport: %d x %d\nUI screen: %d x %d\nUI panel type: %d\n", state.screen_width,
                 state.screen_height, ScreenWidth(), ScreenHeight(), GetPanelType());
    std::fprintf(out, "Library refresh: %s\nLibrary scan log: %s/library-scan.log\n",
                 state.library_refresh_pid != 0 ? "running" : "idle", state.settings.root);
    std::fprintf(out, "Exit library scan log: %s/library-exit-scan.log\n", state.settings.root);
}

}  // namespace

void save_diagnostics(AppState& state)
{
    char path[kPathSize];
    if (join_path(path, state.settings.root, "diagnostics.txt") != 0)
        return;
    // Not through a link someone left in the install root: the report names
    // accounts, addresses and mounts. Read-write and non-blocking, a FIFO
    // in its place opens at once and is refused below, instead of holding
    // the event loop until someone reads it.
    UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
        set_message(state, state.card, text::kDiagnosticsNotAFile);
        return;
    }
    std::FILE* out = fd && ::ftruncate(fd.get(), 0) == 0 ? ::fdopen(fd.get(), "w") : nullptr;
    if (out == nullptr) {
        set_message(state, state.card, text::kDiagnosticsFailed);
        return;
    }
    fd.release();
    // The running session's folder, whoever owns it: serve answers no
    // status, and its refusals belong in the report all the same.
    static Settings reported;
    reported = state.settings;
    if (reported.runtime_dir[0] == '\0')
        running_session_dir(reported.runtime_dir);
    write_doctor_report(reported, out);
    write_recent_logs(out);
    write_application_part(state, out);
    // A full storage shows only here: in the buffered writes or the close.
    bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
    bool closed = std::fclose(out) == 0;
    set_message(state, state.card, written && closed ? text::kDiagnosticsSaved : text::kDiagnosticsFailed);
}

}  // namespace qg
