/*
 * Paints the whole screen from AppState: a header shared by the cards, then the selected card,
 * then a status line, sent to the panel by one full update. Positions come from the layout in its
 * own units and become pixels through the file's scale, which draw_screen sets before it draws
 * anything. redraw_if_idle refreshes the address and web access in the state first, and
 * draw_changing goes through it with a passing state text that also disables the controls for that
 * one redraw.
 */
#include "screen.hpp"

#include "credentials/authorized_keys.hpp"
#include "credentials/verifier.hpp"
#include "diagnostics/address.hpp"
#include "foundation/report.hpp"
#include "layout.hpp"
#include "messages.hpp"
#include "qr_code.hpp"
#include "refusal_line.hpp"
#include "text_fit.hpp"
#include "web_access_card.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

namespace qg {

namespace {

constexpr int kBlack = 0x000000;
constexpr int kWhite = 0xFFFFFF;
constexpr int kDisabledFrame = 0xAAAAAA;
constexpr int kDisabledLabel = 0x555555;
constexpr int kTextFlags = INK_TEXT_LEFT;

// What a shown text may take; texts built from long fields are cut here.
constexpr std::size_t kShownSize = 512;

// Two lines of the folder button hold this much of a path on every screen:
// the font grows with the screen's width.
constexpr std::size_t kShownFolderCharacters = 60;
// A line of the small font beside the Browser card's port button.
constexpr std::size_t kShownServedFolderCharacters = 44;

// Copied from the state at the start of every full redraw.
Scale scale;
// Set by draw_changing for the one redraw it makes.
const char* changing_text = nullptr;

// Whether the card's service may be started or set up: stopped and not on
// its way anywhere.
bool settable(const AppState& state, int card) { return !service_running(state, card) && changing_text == nullptr; }

// Converts the box with the current scale, so it must not run before draw_screen has set that.
void draw_text(InkFont* font, int colour, Box layout, const char* text)
{
    Box px = to_pixels(layout, scale);
    SetFont(font, colour);
    DrawTextRect(px.x, px.y, px.w, px.h, text, kTextFlags);
}

// The line alone picks the font; one not listed here, such as the connection or a password state,
// gets the normal font.
void draw_line(const AppState& state, TextLine line, const char* text)
{
    InkFont* font = state.font_normal;
    switch (line) {
    case TextLine::device_address:
    case TextLine::copy_keys:
    case TextLine::fingerprint:
    case TextLine::ftp_password_login:
    case TextLine::no_folder_jail:
    case TextLine::status:
    case TextLine::refusal:
    case TextLine::web_folder:
    case TextLine::web_scan_hint:
        font = state.font_small;
        break;
    case TextLine::heading:
        font = state.font_large;
        break;
    case TextLine::web_pin:
        font = state.font_pin;
        break;
    default:
        break;
    }
    draw_text(font, kBlack, text_line_rect(line), text);
}

// Start, the choices, the edit buttons and Set password act only with a
// network; the tabs and Stop always do.
bool drawn_enabled(const AppState& state, ControlId id, bool enabled)
{
    // Stopping a service and looking at another card need no address, so these skip the network
    // test. They still obey the caller's enabled: Stop is grey when nothing runs.
    if (id == ControlId::ssh_tab || id == ControlId::ftp_tab || id == ControlId::web_tab || id == ControlId::stop)
        return enabled;
    return enabled && state.network != 0;
}

void draw_label(const AppState& state, ControlId id, const char* label, int colour)
{
    Box r = control_rect(id);
    // Insets the text by 12 units at the left, top and right and 4 at the bottom: a 200 by 60 box
    // leaves 176 by 44 for the label.
    draw_text(state.font_normal, colour, {r.x + 12, r.y + 12, r.w - 24, r.h - 16}, label);
}

void draw_choice(const AppState& state, ControlId id, const char* label, bool selected, bool enabled)
{
    bool on = drawn_enabled(state, id, enabled);
    Box px = to_pixels(control_rect(id), scale);
    // The selected choice is filled and the others are framed. Disabled ones keep that difference
    // in grey, so the current setting can be read while the service runs.
    if (selected) {
        FillArea(px.x, px.y, px.w, px.h, on ? kBlack : kDisabledFrame);
        draw_label(state, id, label, on ? kWhite : kDisabledLabel);
    } else {
        DrawRect(px.x, px.y, px.w, px.h, on ? kBlack : kDisabledFrame);
        draw_label(state, id, label, on ? kBlack : kDisabledLabel);
    }
}

void draw_button(const AppState& state, ControlId id, const char* label, bool enabled)
{
    bool on = drawn_enabled(state, id, enabled);
    Box px = to_pixels(control_rect(id), scale);
    DrawRect(px.x, px.y, px.w, px.h, on ? kBlack : kDisabledFrame);
    draw_label(state, id, label, on ? kBlack : kDisabledLabel);
}

void draw_icon(const AppState& state, ControlId id, const InkBitmap* bitmap)
{
    if (bitmap == nullptr)
        return;
    Box slot = toolbar_slot(state, id);
    // Centres the icon in its slot and in the caption's height. These are already pixels, so the
    // scale is not applied.
    int x = slot.x + (slot.w - bitmap->width) / 2;
    int y = (state.caption_height - bitmap->height) / 2;
    DrawBitmap(x, y, bitmap);
    // Dims the icon while a refresh process is recorded, after the bitmap is drawn because it
    // works on what is there.
    if (id == ControlId::refresh_library && state.library_refresh_pid != 0)
        DimArea(x, y, bitmap->width, bitmap->height, kWhite);
}

// Draws what the cards have in common. The buffer shown is reused from line to line, so each text
// must be drawn before the next is formatted.
void draw_header(const AppState& state)
{
    const bool running = service_running(state, state.card);
    Box title = title_rect(state);
    InkRect caption = {title.x, title.y, title.w, title.h, INK_CAPTION_CENTERED};
    DrawApplicationCaption(text::kTitle, &caption);
    draw_icon(state, ControlId::home, state.icon_home);
    draw_icon(state, ControlId::refresh_library, state.icon_refresh);
    draw_icon(state, ControlId::save_diagnostics, state.icon_diagnostics);
    draw_icon(state, ControlId::check_updates, state.icon_updates);
    draw_icon(state, ControlId::version, state.icon_info);

    char shown[kShownSize];
    // The name is added only with a network and a name to give; otherwise the address text stands
    // alone.
    if (state.network != 0 && state.local_name[0] != '\0')
        format_text(shown, sizeof shown, text::kDeviceAddressAndName, state.address, state.local_name);
    else
        format_text(shown, sizeof shown, text::kDeviceAddress, state.address);
    draw_line(state, TextLine::device_address, shown);
    draw_choice(state, ControlId::ssh_tab, text::kSshTab, state.card == kSshCard, true);
    draw_choice(state, ControlId::ftp_tab, text::kFtpTab, state.card == kFtpCard, true);
    draw_choice(state, ControlId::web_tab, text::kWebTab, state.card == kWebCard, true);
    // Indexed by card number, so the order must follow kSshCard, kFtpCard and kWebCard.
    constexpr const char* kHeadings[kCardCount] = {text::kSshHeading, text::kFtpHeading, text::kWebHeading};
    draw_line(state, TextLine::heading, kHeadings[state.card]);
    // A passing text such as the one draw_changing sets wins over the running state, which may be
    // about to change.
    draw_line(state, TextLine::state,
              changing_text != nullptr ? changing_text : running ? text::kRunning : text::kStopped);

    const Settings& s = state.settings;
    // Servers pinned to one address answer there only.
    const char* pinned = pinned_address(s);
    const char* host = pinned != nullptr ? pinned : state.address;
    // Without a network no connection line is made up for any card, even when an address is
    // pinned.
    if (state.network == 0)
        copy_text(shown, text::kWaitingForNetwork);
    else if (state.card == kSshCard)
        format_text(shown, sizeof shown, text::kSshLine, s.ssh_port, state.account, host);
    else if (state.card == kFtpCard)
        format_text(shown, sizeof shown, text::kFtpLine,
                    s.ftp_auth == FtpAuth::anonymous ? text::kAnonymousUser : s.ftp_user, host, s.ftp_port);
    else
        format_text(shown, sizeof shown, text::kWebLine, host, s.web_port);
    draw_line(state, TextLine::connection, shown);
    // Asked only while the service runs, as in refusal_line_changed. The call also records the
    // line, so the later check compares with what was drawn here.
    if (running && refusal_line(state, state.card, shown, sizeof shown))
        draw_line(state, TextLine::refusal, shown);

    // Start needs a stopped service and Stop a running one, so at most one is enabled; during a
    // change neither is.
    draw_button(state, ControlId::start, text::kStart, settable(state, state.card));
    draw_button(state, ControlId::stop, text::kStop, running && changing_text == nullptr);
    if (state.card != kWebCard)
        draw_line(state, TextLine::access_type, text::kAccessType);
}

void draw_ssh_card(const AppState& state)
{
    const Settings& s = state.settings;
    // The 0 here and the 1 in draw_ftp_card are card numbers, in the order of kHeadings.
    const bool enabled = settable(state, 0);
    draw_choice(state, ControlId::ssh_keys, text::kPublicKey, s.auth == SshAuth::key, enabled);
    draw_choice(state, ControlId::ssh_password, text::kPassword, s.auth == SshAuth::password, enabled);
    draw_choice(state, ControlId::ssh_both, text::kKeyOrPassword, s.auth == SshAuth::both, enabled);

    char shown[kShownSize];
    format_text(shown, sizeof shown, text::kSshPortLabel, s.ssh_port);
    draw_button(state, ControlId::ssh_port, shown, enabled);

    // Both password modes need a password, so both show whether one is set and offer to set it.
    // With keys alone the key login text is shown instead.
    if (s.auth != SshAuth::key) {
        draw_line(state, TextLine::ssh_password_state,
                  password_configured(s, "ssh") ? text::kPasswordConfigured : text::kPasswordNotSet);
        draw_button(state, ControlId::ssh_set_password, text::kSetPassword, enabled);
    } else {
        draw_line(state, TextLine::key_login, text::kKeyLogin);
    }

    // Separate from the test above because the "both" mode belongs on each side: it shows the
    // password state there and the key count here.
    if (s.auth == SshAuth::password) {
        draw_line(state, TextLine::ssh_password_login, text::kSshPasswordLogin);
    } else {
        unsigned keys = count_authorized_keys(s);
        // One key has its own wording; zero goes through the counted text like any larger number.
        if (keys == 1)
            copy_text(shown, text::kOneKey);
        else
            format_text(shown, sizeof shown, text::kKeyCount, keys);
        draw_line(state, TextLine::key_count, shown);
        format_text(shown, sizeof shown, text::kCopyKeysTo, storage_path(s.state_dir));
        draw_line(state, TextLine::copy_keys, shown);
    }

    format_text(shown, sizeof shown, text::kFingerprint, state.fingerprint_text);
    draw_line(state, TextLine::fingerprint, shown);
}

void draw_ftp_card(const AppState& state)
{
    const Settings& s = state.settings;
    const bool enabled = settable(state, 1);
    // Any mode other than anonymous is shown as password login.
    const bool anonymous = s.ftp_auth == FtpAuth::anonymous;
    draw_choice(state, ControlId::ftp_password, text::kPassword, !anonymous, enabled);
    draw_choice(state, ControlId::ftp_anonymous, text::kNoPassword, anonymous, enabled);

    char shown[kShownSize];
    format_text(shown, sizeof shown, text::kFtpPortLabel, s.ftp_port);
    draw_button(state, ControlId::ftp_port, shown, enabled);
    format_text(shown, sizeof shown, text::kPassiveMinLabel, s.pasv_min);
    draw_button(state, ControlId::ftp_passive_min, shown, enabled);
    format_text(shown, sizeof shown, text::kPassiveMaxLabel, s.pasv_max);
    draw_button(state, ControlId::ftp_passive_max, shown, enabled);
    char folder[kShownSize];
    // The path is shortened before it goes into the label, so the cut falls inside the path and
    // the label's own words stay whole.
    shorten_middle(folder, sizeof folder, s.ftp_root, kShownFolderCharacters);
    format_text(shown, sizeof shown, text::kFolderLabel, folder);
    draw_button(state, ControlId::ftp_root, shown, enabled);

    if (!anonymous) {
        draw_line(state, TextLine::ftp_password_state,
                  password_configured(s, "ftp") ? text::kPasswordConfigured : text::kPasswordNotSet);
        draw_button(state, ControlId::ftp_set_password, text::kSetPassword, enabled);
        draw_line(state, TextLine::ftp_password_login, text::kFtpPasswordLogin);
    } else {
        draw_line(state, TextLine::ftp_anonymous_login, text::kFtpAnonymousLogin);
    }
    if (state.not_root != 0)
        draw_line(state, TextLine::no_folder_jail, text::kNoFolderJail);
}

// The login address of the running service as a QR code, in the square
// that fits its place: a phone's camera opens it and is let in.
void draw_web_code(const AppState& state, const char* host)
{
    char url[128];
    // Nonzero means no address was made, for instance none that fits; the code's place then stays
    // empty.
    if (format_web_login_url(url, sizeof url, host, state.settings.web_port, state.web_access.token) != 0)
        return;
    const Box px = to_pixels(web_code_rect(), scale);
    // A QR code is square, so the shorter side limits it: a place of 400 by 360 pixels asks for at
    // most 360.
    InkBitmap* code = make_qr_bitmap(url, std::min(px.w, px.h));
    // The address carries the login token. It is wiped here, ahead of the null check, so that both
    // ways out leave no copy in this buffer.
    OPENSSL_cleanse(url, sizeof url);
    if (code == nullptr) {
        // make_qr_bitmap reports before it returns null, so the message takes the place of the
        // code.
        draw_text(state.font_small, kBlack, web_code_rect(), last_error);
        return;
    }
    // Drawn from the top left corner. Whole-pixel modules can leave the bitmap smaller than its
    // place, with the remainder at the right and bottom.
    DrawBitmap(px.x, px.y, code);
    release_qr_bitmap(code);
}

void draw_web_card(const AppState& state)
{
    const Settings& s = state.settings;
    char shown[kShownSize];
    format_text(shown, sizeof shown, text::kWebPortLabel, s.web_port);
    draw_button(state, ControlId::web_port, shown, settable(state, kWebCard));
    char folder[kShownSize];
    // The web card shows the same folder setting as the FTP card, but has no button to change it.
    shorten_middle(folder, sizeof folder, s.ftp_root, kShownServedFolderCharacters);
    format_text(shown, sizeof shown, text::kWebFolder, folder);
    draw_line(state, TextLine::web_folder, shown);

    // A stopped service has no code or PIN to show, so its description fills the card.
    if (!service_running(state, kWebCard)) {
        draw_line(state, TextLine::web_about, text::kWebAbout);
        return;
    }
    // Without an address to reach the code would lead nowhere; without an
    // answer from the service the card's message says why.
    if (state.network == 0 || state.web_access.token[0] == '\0')
        return;
    const char* pinned = pinned_address(s);
    // Uses the same choice of host as the connection line in draw_header, so the code and the
    // printed address agree.
    draw_web_code(state, pinned != nullptr ? pinned : state.address);
    draw_line(state, TextLine::web_pin_label, text::kWebPinLabel);
    draw_line(state, TextLine::web_pin, state.web_access.pin);
    draw_line(state, TextLine::web_scan_hint, text::kWebScanHint);
}

}  // namespace

void draw_screen(AppState& state)
{
    // Drawing now would paint over an open dialog or editor, and without the normal font there is
    // nothing to draw text with. The request is dropped, not queued, so whoever closes the dialog
    // has to ask for a new redraw.
    if (state.dialog_busy != 0 || state.editor != 0 || state.font_normal == nullptr)
        return;
    SetPanelType(0);
    // Must come before draw_header: the helpers turn layout boxes into pixels with this copy, not
    // with the state.
    scale = {state.screen_width, state.caption_height, state.screen_height};
    SetCanvas(nullptr);
    SetClip(0, 0, scale.width, scale.height);
    ClearScreen();
    draw_header(state);
    if (state.card == kSshCard)
        draw_ssh_card(state);
    else if (state.card == kFtpCard)
        draw_ftp_card(state);
    else
        draw_web_card(state);
    // Messages are kept for each card, so switching tabs does not show another service's message.
    // An empty one gives way to a general hint that depends on the network.
    const char* status = state.messages[state.card];
    if (status[0] == '\0')
        status = state.network != 0 ? text::kServicesKeepRunning : text::kConnectToWifi;
    draw_line(state, TextLine::status, status);
    // Comes last, so the panel gets the finished picture in one update.
    FullUpdate();
}

// Shortens a path for display: "/mnt/ext1/books" becomes "books", while "/mnt/ext1/" itself stays
// whole so that the result is not empty. The result points into path and is valid only as long as
// path is.
const char* storage_path(const char* path)
{
    constexpr std::string_view kStorage = "/mnt/ext1/";
    std::string_view text = path;
    return text.starts_with(kStorage) && text.size() > kStorage.size() ? path + kStorage.size() : path;
}

// The text is borrowed for this call and cleared after it, even if redraw_if_idle decides not to
// draw. The next redraw then shows the real state again and enables the controls accordingly.
void draw_changing(AppState& state, const char* what)
{
    changing_text = what;
    redraw_if_idle(state);
    changing_text = nullptr;
}

void refresh_address(AppState& state)
{
    // Any result other than 1 counts as no network, which greys out Start and the settings. The
    // address buffer is still shown in the header, whatever the result.
    state.network = device_address(state.settings, state.address, sizeof state.address) == 1 ? 1 : 0;
    announced_name(state.settings, state.local_name, sizeof state.local_name);
}

void redraw_if_idle(AppState& state)
{
    // The foreground is tested here and not in draw_screen, so a direct call there draws
    // regardless of it. Returning early also leaves the address and web access as they were.
    if (state.foreground == 0 || state.dialog_busy != 0 || state.editor != 0)
        return;
    refresh_address(state);
    // Runs after the address is refreshed and before drawing, because draw_web_card takes the
    // token and PIN from the state as this call leaves them.
    follow_web_access(state);
    draw_screen(state);
}

}  // namespace qg
