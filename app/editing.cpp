/*
 * Lets the owner change ports, the FTP folder, login choices and passwords. open_editor fills the
 * shared edit_buffer and opens the keyboard, and keyboard_done later receives the text and routes
 * it by state.editor. Settings are changed in a scratch copy that replaces the live one only after
 * it has been saved. A password takes two rounds, with the first entry held in
 * state.first_password until the second matches. Edits are refused while the selected card's
 * service runs.
 */
#include "editing.hpp"

#include "actions.hpp"
#include "credentials/verifier.hpp"
#include "foundation/report.hpp"
#include "messages.hpp"
#include "screen.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace qg {

namespace {

// Typed text must leave room for the terminator in the 4096-byte buffer.
constexpr int kTextLimit = static_cast<int>(kEditBufferSize) - 1;
constexpr int kPasswordLimit = 1025;
// Strictly less, so that a password of full length still leaves a byte for the terminator.
static_assert(kPasswordLimit < static_cast<int>(kEditBufferSize));
// first_password_entered copies the text with its terminator and relies on this bound, having
// checked only against kPasswordMax.
static_assert(kPasswordMax < kFirstPasswordSize);

// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx. In "é",
// bytes C3 A9, only A9 matches, so the pair counts as one character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

constexpr std::uint32_t kLowestPort = 1024;
constexpr std::uint32_t kHighestPort = 65535;

// Digits only, 1024 to 65535; leading zeros are fine.
bool parse_edited_port(const char* text, std::uint32_t& port)
{
    if (*text == '\0')
        return false;
    std::uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(*p - '0');
        // Tested after each digit, so value never exceeds 65535 * 10 + 9 and cannot overflow
        // however long the text is.
        if (value > kHighestPort)
            return false;
    }
    if (value < kLowestPort)
        return false;
    // Written only on success; on a refusal the caller's value stays untouched.
    port = value;
    return true;
}

// The check the FTP server makes at its start, made when the folder is
// saved, in the owner's words. A relative path is the settings check's.
const char* folder_problem(const char* folder)
{
    if (folder[0] != '/')
        return nullptr;
    struct stat st;
    // lstat looks at the last path component itself. With stat a link would be followed and the
    // link test below could never be true.
    if (::lstat(folder, &st) != 0)
        return text::kFolderMissing;
    if (S_ISLNK(st.st_mode))
        return text::kFolderIsLink;
    if (!S_ISDIR(st.st_mode))
        return text::kFolderIsFile;
    return nullptr;
}

// A passive port typed past the other end of the range carries that end
// along, keeping the range's width, so the range moves whichever end is
// typed first. The ends of the port range cut the width.
void set_passive_port(Settings& s, Editor editor, std::uint32_t port)
{
    // The subtraction is unsigned, so a reversed range counts as width 0 instead of wrapping to a
    // huge number.
    const std::uint32_t width = s.pasv_max > s.pasv_min ? s.pasv_max - s.pasv_min : 0;
    if (editor == Editor::passive_min) {
        s.pasv_min = port;
        // With 50000 to 50100, a new minimum of 50200 moves the maximum to 50300, while 50050
        // leaves it at 50100. A minimum of 65500 would give 65600, which is cut to 65535.
        if (port > s.pasv_max)
            s.pasv_max = std::min<std::uint32_t>(port + width, kHighestPort);
    } else {
        s.pasv_max = port;
        // Compared by addition, because port - width could wrap below zero. With width 100, a
        // maximum of 40000 gives a minimum of 39900; a maximum of 1050 is below 1124, so the
        // minimum becomes 1024.
        if (port < s.pasv_min)
            s.pasv_min = port >= kLowestPort + width ? port - width : kLowestPort;
    }
}

void save_edited(AppState& state, const Settings& scratch)
{
    // Comparing bytes works because callers start from a copy of the live settings and overwrite
    // single fields, so even the bytes behind a string's terminator match. A stray difference
    // would only cost a needless save.
    if (std::memcmp(&scratch, &state.settings, sizeof scratch) == 0) {
        set_message(state, state.card, text::kSettingsUnchanged);
        return;
    }
    if (save_settings(scratch) != 0) {
        set_message(state, state.card, last_error);
        return;
    }
    // Follows the save, so that a failed write leaves the running application with the settings it
    // had.
    state.settings = scratch;
    set_message(state, state.card, text::kSettingsSaved);
}

// The card's message belongs to the step before: under the keyboard it
// would read as a word about this one. Drawn before the keyboard covers the
// screen, only why it opens stays.
void open_keyboard(AppState& state, Editor editor, const char* why = "")
{
    if (std::strcmp(state.messages[state.card], why) != 0) {
        set_message(state, state.card, why);
        redraw_if_idle(state);
    }
    KeyboardSpec spec = keyboard_spec(editor);
    // Must be set before the keyboard opens: keyboard_done has no other way to tell what the text
    // is for.
    state.editor = static_cast<int>(editor);
    OpenKeyboard(spec.title, state.edit_buffer, spec.limit, spec.mode, keyboard_done);
}

void first_password_entered(AppState& state, const char* text)
{
    if (!acceptable_password(text)) {
        // Only excess length has a message of its own; too few characters and line breaks share
        // the other one.
        set_message(state, state.card, std::strlen(text) > kPasswordMax ? text::kPasswordTooLong : text::kBadPassword);
        wipe_password_buffers(state);
        return;
    }
    // Copied before the wipe below, because text may point into edit_buffer, which was handed to
    // the keyboard.
    std::memcpy(state.first_password, text, std::strlen(text) + 1);
    OPENSSL_cleanse(state.edit_buffer, sizeof state.edit_buffer);
    // open_editor checked this too, but time has passed while the owner typed. edit_buffer is
    // already wiped here, so only the first entry remains to be cleared.
    if (service_running(state, state.card)) {
        set_message(state, state.card, text::kStopFirst);
        OPENSSL_cleanse(state.first_password, sizeof state.first_password);
        return;
    }
    state.edit_buffer[0] = '\0';
    // Sets state.editor again, which makes keyboard_done keep start_after_password for the second
    // round.
    open_keyboard(state, Editor::confirm_password);
}

void password_confirmed(AppState& state, const char* text)
{
    bool start = state.start_after_password != 0;
    if (std::strcmp(text, state.first_password) != 0) {
        set_message(state, state.card, text::kPasswordMismatch);
        wipe_password_buffers(state);
        return;
    }
    set_message(state, state.card, text::kSavingPassword);
    // Drawn now, because set_password keeps the thread until it has finished.
    redraw_if_idle(state);
    // Uses the service noted when the editor was opened, not the card selected now.
    int saved = set_password(state.settings, service_word(state.password_service), state.first_password);
    // Wiped before the result is looked at, so that neither outcome leaves the password in the
    // buffers.
    wipe_password_buffers(state);
    if (saved != 0) {
        set_message(state, state.card, last_error);
        return;
    }
    set_message(state, state.card, text::kPasswordSaved);
    if (start)
        start_selected_service(state);
}

}  // namespace

// The digit editors share the long text limit, so the keyboard does not bound a port;
// parse_edited_port does.
KeyboardSpec keyboard_spec(Editor editor)
{
    switch (editor) {
    case Editor::ssh_port: return {text::kSshPortTitle, kTextLimit, INK_KEYBOARD_DIGITS};
    case Editor::ftp_port: return {text::kFtpPortTitle, kTextLimit, INK_KEYBOARD_DIGITS};
    case Editor::passive_min: return {text::kPassiveMinTitle, kTextLimit, INK_KEYBOARD_DIGITS};
    case Editor::passive_max: return {text::kPassiveMaxTitle, kTextLimit, INK_KEYBOARD_DIGITS};
    case Editor::ftp_root: return {text::kFolderTitle, kTextLimit, INK_KEYBOARD_TEXT};
    case Editor::web_port: return {text::kWebPortTitle, kTextLimit, INK_KEYBOARD_DIGITS};
    case Editor::new_password: return {text::kNewPasswordTitle, kPasswordLimit, INK_KEYBOARD_PASSWORD};
    case Editor::confirm_password: return {text::kConfirmPasswordTitle, kPasswordLimit, INK_KEYBOARD_PASSWORD};
    case Editor::none: break;
    }
    return {"", 0, 0};
}

// The upper limit counts bytes, the lower one characters: "éé" is 4 bytes against kPasswordMax but
// 2 characters against kPasswordMin.
bool acceptable_password(std::string_view password)
{
    if (password.empty() || password.size() > kPasswordMax)
        return false;
    if (password.find_first_of("\r\n") != std::string_view::npos)
        return false;
    std::size_t characters = 0;
    for (char c : password)
        if (!continuation(c))
            ++characters;
    return characters >= kPasswordMin;
}

void wipe_password_buffers(AppState& state)
{
    // OPENSSL_cleanse rather than memset, which a compiler may drop when nothing reads the buffer
    // afterwards.
    OPENSSL_cleanse(state.edit_buffer, sizeof state.edit_buffer);
    OPENSSL_cleanse(state.first_password, sizeof state.first_password);
}

void open_editor(AppState& state, Editor editor, const char* why)
{
    // Returns before state.editor or the buffer is touched; start_selected_service reads the
    // unchanged editor as a refusal.
    if (service_running(state, state.card)) {
        set_message(state, state.card, text::kStopFirst);
        return;
    }
    const Settings& s = state.settings;
    char* buffer = state.edit_buffer;
    const std::size_t size = sizeof state.edit_buffer;
    switch (editor) {
    case Editor::ssh_port: std::snprintf(buffer, size, "%u", s.ssh_port); break;
    case Editor::ftp_port: std::snprintf(buffer, size, "%u", s.ftp_port); break;
    case Editor::passive_min: std::snprintf(buffer, size, "%u", s.pasv_min); break;
    case Editor::passive_max: std::snprintf(buffer, size, "%u", s.pasv_max); break;
    case Editor::ftp_root: std::snprintf(buffer, size, "%s", s.ftp_root); break;
    case Editor::web_port: std::snprintf(buffer, size, "%u", s.web_port); break;
    case Editor::new_password:
        // A password is never prefilled, unlike the other values.
        buffer[0] = '\0';
        state.password_service = state.card;
        break;
    // Editor::confirm_password ends here too: it is opened only by first_password_entered, once a
    // first entry exists.
    default: return;
    }
    open_keyboard(state, editor, why);
}

void apply_text_edit(AppState& state, Editor editor, const char* text)
{
    Settings scratch = state.settings;
    bool valid = true;
    if (editor == Editor::ftp_root) {
        // Saved the way the settings file will be read back.
        std::string_view folder = strip_blanks(text);
        // A folder as long as the array is refused as well, since the terminator needs the last
        // byte.
        if (folder.size() >= sizeof scratch.ftp_root) {
            set_message(state, state.card, text::kFolderTooLong);
            valid = false;
        } else {
            // folder is a view without a terminator of its own, so its length is copied and the
            // terminator added by hand.
            std::memcpy(scratch.ftp_root, folder.data(), folder.size());
            scratch.ftp_root[folder.size()] = '\0';
            if (const char* problem = folder_problem(scratch.ftp_root)) {
                set_message(state, state.card, problem);
                valid = false;
            }
        }
    } else {
        std::uint32_t port = 0;
        if (!parse_edited_port(text, port)) {
            set_message(state, state.card, text::kBadPort);
            valid = false;
        } else if (editor == Editor::ssh_port) {
            scratch.ssh_port = port;
        } else if (editor == Editor::ftp_port) {
            scratch.ftp_port = port;
        } else if (editor == Editor::web_port) {
            scratch.web_port = port;
        } else {
            // Only the two passive ports are left here, given the range of editors that
            // keyboard_done passes on.
            set_passive_port(scratch, editor, port);
        }
    }
    if (valid)
        save_edited(state, scratch);
    // Done last, because text, and folder with it, may point into this buffer.
    OPENSSL_cleanse(state.edit_buffer, sizeof state.edit_buffer);
}

void apply_choice(AppState& state, ControlId id)
{
    if (service_running(state, state.card)) {
        set_message(state, state.card, text::kStopFirst);
        return;
    }
    // Choosing the option already in force leaves the copy identical, and save_edited then reports
    // it unchanged without writing.
    Settings scratch = state.settings;
    switch (id) {
    case ControlId::ssh_keys: scratch.auth = SshAuth::key; break;
    case ControlId::ssh_password: scratch.auth = SshAuth::password; break;
    case ControlId::ssh_both: scratch.auth = SshAuth::both; break;
    case ControlId::ftp_password: scratch.ftp_auth = FtpAuth::password; break;
    case ControlId::ftp_anonymous: scratch.ftp_auth = FtpAuth::anonymous; break;
    default: return;
    }
    save_edited(state, scratch);
}

void keyboard_done(char* text)
{
    AppState& state = app_state;
    auto editor = static_cast<Editor>(state.editor);
    // Cleared before the text is handled, because the handlers may open the next keyboard and set
    // it again; clearing it afterwards would lose that.
    state.editor = 0;
    // A null text means the owner cancelled. Both buffers are wiped, as a first password may be
    // waiting for its confirmation.
    if (text == nullptr) {
        wipe_password_buffers(state);
        set_message(state, state.card, text::kEditCancelled);
    } else if (editor == Editor::new_password) {
        first_password_entered(state, text);
    } else if (editor == Editor::confirm_password) {
        password_confirmed(state, text);
    } else if (editor >= Editor::ssh_port && editor <= Editor::web_port) {
        // The range test relies on the order of Editor: the ports and the folder must lie between
        // ssh_port and web_port, and the password editors outside.
        apply_text_edit(state, editor, text);
    }
    // Start's wish lasts while its password is being typed.
    if (state.editor == 0)
        state.start_after_password = 0;
    // Skipped in the background and while a handler has just opened a dialog or another keyboard,
    // which the redraw would disturb.
    if (state.foreground != 0 && state.dialog_busy == 0 && state.editor == 0)
        redraw_if_idle(state);
}

}  // namespace qg
