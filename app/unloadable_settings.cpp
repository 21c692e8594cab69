#include "unloadable_settings.hpp"

#include "control/client.hpp"
#include "events.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "messages.hpp"
#include "settings/settings.hpp"
#include "text_fit.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr int kMessageMs = 3000;
// What of that line the dialog shows.
constexpr std::size_t kShownLine = 120;

// quillgate.conf.bad, then quillgate.conf.bad-2 and on: a file set aside
// before is never replaced.
constexpr int kAsideNames = 99;

struct Unloadable {
    bool pending;
    // Only the pointer is kept: the string must live until the owner has chosen.
    const char* root;
    char reason[kErrorSize];
    char aside[32];  // the name the dialog promised
};

Unloadable unloadable;

// The refused line itself, after the reason: the owner sees what to
// correct without counting lines.
void add_refused_line(const char* root)
{
    unsigned number = 0;
    char path[kPathSize];
    if (std::sscanf(unloadable.reason, kRefusedSettingsLine, &number) != 1 || join_path(path, root, "quillgate.conf") != 0)
        return;
    // O_NONBLOCK keeps the open from waiting on a FIFO and O_NOFOLLOW refuses a symbolic link;
    // fstat then judges the file actually opened, not whatever the path names by then.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    UniqueFile file(::fdopen(fd.get(), "r"));
    if (!file)
        return;
    // The stream owns the descriptor from here on; without the release it would be closed twice.
    fd.release();
    char chunk[kShownLine + 1];
    unsigned line = 1;
    bool line_start = true;
    while (std::fgets(chunk, sizeof chunk, file.get()) != nullptr) {
        if (line == number && line_start) {
            chunk[std::strcspn(chunk, "\r\n")] = '\0';
            char reason[kErrorSize];
            format_text(reason, sizeof reason, "%s:\n%s", unloadable.reason, chunk);
            copy_text(unloadable.reason, reason);
            return;
        }
        line_start = std::strchr(chunk, '\n') != nullptr;
        if (line_start)
            ++line;
    }
}

void name_aside(int number, char (&name)[32])
{
    if (number == 1)
        std::snprintf(name, sizeof name, "quillgate.conf.bad");
    else
        std::snprintf(name, sizeof name, "quillgate.conf.bad-%d", number);
}

// The first name of the series that nothing in the install root has.
void choose_aside_name(const char* root)
{
    for (int number = 1; number <= kAsideNames; ++number) {
        name_aside(number, unloadable.aside);
        char path[kPathSize];
        struct stat st;
        // Only ENOENT proves a name free; another error does not. lstat also counts a dangling
        // link as taken. If all 99 names are taken, the last one stays and set_aside refuses it.
        if (join_path(path, root, unloadable.aside) == 0 && ::lstat(path, &st) != 0 && errno == ENOENT)
            return;
    }
}

int set_aside(const char* root)
{
    char from[kPathSize];
    char to[kPathSize];
    if (join_path(from, root, "quillgate.conf") != 0 || join_path(to, root, unloadable.aside) != 0)
        return -1;
    // Checked again: rename would replace a file that appeared meanwhile.
    struct stat st;
    if (::lstat(to, &st) == 0)
        return report_error(text::kCannotSetAside, std::strerror(EEXIST));
    if (::rename(from, to) != 0)
        return report_error(text::kCannotSetAside, std::strerror(errno));
    return 0;
}

void on_settings_choice(int button)
{
    AppState& state = app_state;
    state.dialog_busy = 0;
    if (button != 1) {
        CloseApp();
        return;
    }
    if (set_aside(unloadable.root) != 0 || load_settings(state.settings, unloadable.root) != 0 ||
        controller_status(state.settings, state.services) != 0) {
        Message(INK_ICON_ERROR, text::kTitle, last_error, kMessageMs);
        CloseApp();
        return;
    }
    unloadable.pending = false;
    state.exit_refresh_armed = 1;
    char message[kMessageSize];
    format_text(message, sizeof message, text::kUsingDefaults, unloadable.aside);
    set_all_messages(state, message);
    continue_start(state);
}

}  // namespace

void note_unloadable_settings(const char* root)
{
    unloadable.pending = true;
    unloadable.root = root;
    // Copied before add_refused_line, which reads the line number out of this copy.
    copy_text(unloadable.reason, last_error);
    add_refused_line(root);
}

bool settings_unloadable() { return unloadable.pending; }

void ask_about_settings(AppState& state)
{
    // Chosen before the question is built, so that the dialog and the later rename use the same
    // name.
    choose_aside_name(unloadable.root);
    char question[kErrorSize + 512];
    format_text(question, sizeof question, text::kUnloadableSettings, unloadable.reason, unloadable.aside);
    state.dialog_busy = 1;
    Dialog(INK_ICON_ERROR, text::kTitle, question, text::kUseDefaults, text::kClose, on_settings_choice);
}

}  // namespace qg
