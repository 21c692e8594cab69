#pragma once

#include "diagnostics/address.hpp"
#include "session/session.hpp"
#include "services/service_table.hpp"
#include "settings/settings.hpp"
#include "web/access.hpp"

#include <inkview.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace qg {

// The controls of the screen, as the hit test finds them; 0 is none. The
// cards' controls come first, the toolbar's last.
enum class ControlId : int {
    none = 0,
    ssh_tab = 1,
    ftp_tab = 2,
    web_tab = 3,
    start = 4,
    stop = 5,
    ssh_keys = 6,
    ssh_password = 7,
    ssh_both = 8,
    ssh_port = 9,
    ssh_set_password = 10,
    ftp_password = 11,
    ftp_anonymous = 12,
    ftp_port = 13,
    ftp_passive_min = 14,
    ftp_passive_max = 15,
    ftp_root = 16,
    ftp_set_password = 17,
    web_port = 18,
    save_diagnostics = 19,
    refresh_library = 20,
    home = 21,
    check_updates = 22,
    version = 23,
};

inline constexpr int kControlCount = 23;

inline constexpr std::array<std::string_view, kControlCount + 1> kControlNames = {
    "",
    "ssh-tab",
    "ftp-tab",
    "web-tab",
    "start",
    "stop",
    "ssh-keys",
    "ssh-password",
    "ssh-both",
    "ssh-port",
    "ssh-set-password",
    "ftp-password",
    "ftp-anonymous",
    "ftp-port",
    "ftp-passive-min",
    "ftp-passive-max",
    "ftp-root",
    "ftp-set-password",
    "web-port",
    "save-diagnostics",
    "refresh-library",
    "home",
    "check-updates",
    "version",
};

// The control's name; "" for none or a number outside 1 to 23.
constexpr std::string_view control_name(ControlId id)
{
    int n = static_cast<int>(id);
    return n >= 1 && n <= kControlCount ? kControlNames[static_cast<std::size_t>(n)] : std::string_view();
}

// The cards, one for each service, in the order of kServices: a card's
// number is its service's row.
inline constexpr int kSshCard = 0;
inline constexpr int kFtpCard = 1;
inline constexpr int kWebCard = 2;
inline constexpr int kCardCount = static_cast<int>(kServices.size());
static_assert(kCardCount == 3 && std::string_view(kServices[kWebCard].word) == "web");

inline constexpr std::size_t kEditBufferSize = 4096;
inline constexpr std::size_t kFirstPasswordSize = 1025;
inline constexpr std::size_t kMessageSize = 256;

// Everything the reader application knows, read and written only from the
// one thread of the event loop. Zero at start except fingerprint_text.
struct AppState {
    Settings settings;
    Session services;
    std::uint8_t exit_refresh_armed;
    int card;  // kSshCard, kFtpCard, kWebCard
    InkFont* font_normal;
    InkFont* font_small;
    InkFont* font_large;
    InkFont* font_pin;  // the browser service's PIN
    InkBitmap* icon_home;
    InkBitmap* icon_refresh;
    InkBitmap* icon_diagnostics;
    InkBitmap* icon_updates;
    InkBitmap* icon_info;
    int caption_height;
    int slot_width;
    int left_indent;
    int right_indent;
    int editor;
    int password_service;  // kSshCard, kFtpCard
    int start_after_password;  // Start asked for the password: it starts once the password is saved
    char edit_buffer[kEditBufferSize];
    char first_password[kFirstPasswordSize];
    char messages[kCardCount][kMessageSize];
    char fingerprint_text[128] = "Created when SSH starts.";
    char address[64];
    char local_name[kLocalNameSize];  // the announced .local name, "" when none
    char account[64];
    std::uint8_t not_root;
    std::uint8_t network;
    std::uint8_t foreground;
    std::uint8_t dialog_busy;
    std::uint8_t restart_requested;
    std::uint8_t library_refresh_pending;
    int library_refresh_pid;
    // The start of the last automatic refresh whose end the owner was told
    // of, or that had ended before the application started.
    std::int64_t automatic_refresh_seen;
    int screen_width;
    int screen_height;
    // What the running browser service lets a browser in with, while its
    // card shows it; wiped when the service stops and at exit.
    WebAccess web_access;
    // The last question for it failed, and the card's message says so.
    std::uint8_t web_access_failed;
};

extern AppState app_state;

// The service of a card: "ssh", "ftp", "web".
const char* service_word(int card);
// Whether the card's service runs, as the last controller answer said.
bool service_running(const AppState& state, int card);
// A card's message line, cut to fit when longer.
void set_message(AppState& state, int card, const char* text);
// The same message on every card.
void set_all_messages(AppState& state, const char* text);
// A failure for a card's message line. The core's texts send the reader of
// a terminal to a log under /tmp; a reader's owner cannot go there, so such
// a hint becomes the one to save diagnostics, which carry those logs.
void set_failure_message(AppState& state, int card, const char* text);
extern std::uint8_t shutdown_done;
extern std::uint8_t unsupported_reader;
extern std::uint32_t pointer_log_count;

}  // namespace qg
