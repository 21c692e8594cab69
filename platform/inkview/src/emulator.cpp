// The emulator's state and how it is set up from its environment variables.
#include "emulator.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace inkemu {

namespace {

// Sets the state up in a fixed order, as later steps read what earlier ones stored: profile,
// faults, screen size, fonts, display list. Any failure ends the process through fatal, which does
// not return, so the code after each check can rely on it.
void configure(Emulator& e)
{
    const char* profile_name = std::getenv(kProfileVariable);
    // An unset or empty variable selects the first profile. Only a name that was given can fail to
    // be found, so profile_name is not null in the message below.
    const Profile* profile = profile_name == nullptr || *profile_name == '\0' ? &profiles().front()
                                                                               : find_profile(profile_name);
    if (profile == nullptr) {
        std::string known;
        for (const Profile& p : profiles())
            known += (known.empty() ? "" : ", ") + std::string(p.name);
        fatal("unknown profile \"" + std::string(profile_name) + "\" (known: " + known + ")");
    }
    e.profile = *profile;
    std::string error;
    const char* faults = std::getenv(kFaultsVariable);
    if (faults != nullptr && !parse_faults(faults, e.faults, error))
        fatal(error);
    e.panel_type = profile->panel_type;
    // Must come before the font sizes, which are worked out from the width and height it sets.
    resize_screen(profile->width, profile->height);

    // A thirtieth of the shorter side, at least 8: a screen of 600 by 800 gives 20, so titles are
    // 20 and plain text 16.
    const int unit = std::max(8, std::min(e.width, e.height) / 30);
    e.plain_face = Face::open(kDefaultFontName, unit * 4 / 5);
    e.title_face = Face::open(kBoldFontName, unit);
    e.caption_face = Face::open(kBoldFontName, profile->caption_height * 2 / 5);
    if (!e.plain_face || !e.title_face || !e.caption_face)
        fatal(std::string("cannot read the DejaVu fonts in ") + kFontDirectory + " (Debian package fonts-dejavu-core)");

    const char* list = std::getenv(kDisplayListVariable);
    const char* script = std::getenv(kScriptVariable);
    // A path of its own wins; otherwise the list goes beside the script, "a.txt" giving
    // "a.txt.list". With neither variable set no list is written.
    std::string list_path = list != nullptr ? list : script != nullptr ? std::string(script) + ".list" : "";
    if (!list_path.empty() && !e.list.open(list_path))
        fatal("cannot write the display list " + list_path);
}

}  // namespace

Emulator& emulator()
{
    static Emulator instance;
    static bool configured = false;
    if (!configured) {
        // Set before configure runs, because configure calls functions such as resize_screen that
        // come back here for the state. Set afterwards, each such call would start the
        // configuration again without end.
        configured = true;
        configure(instance);
    }
    return instance;
}

void record(std::string_view kind, std::initializer_list<std::string_view> fields)
{
    emulator().list.record(kind, fields);
}

std::string num(long value) { return std::to_string(value); }

void fatal(const std::string& message)
{
    std::fprintf(stderr, "inkview emulator: %s\n", message.c_str());
    // _exit skips the usual flushing of streams, so pending output, the application's included, is
    // written out here first.
    std::fflush(nullptr);
    ::_exit(kScriptFailedStatus);
}

}  // namespace inkemu
