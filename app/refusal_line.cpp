/*
 * Builds the line about a card's newest refused login from the service's login record in the
 * session folder. Drawing goes through refusal_line, which also remembers the text;
 * refusal_line_changed builds the line afresh and compares it with that memory. Both share
 * make_line, which leaves the memory alone, so checking does not count as showing.
 */
#include "refusal_line.hpp"

#include "diagnostics/login_record.hpp"
#include "messages.hpp"
#include "text_fit.hpp"

#include <cstring>
#include <ctime>

namespace qg {

namespace {

constexpr std::size_t kReasonSize = 256;
constexpr std::size_t kHintSize = 160;
constexpr std::size_t kLineSize = 512;

// The line refusal_line made last, so that the status timer redraws only
// when a newer refusal is there to show.
char last_line[kLineSize];

// What the owner can change on the reader to let the client in, into
// hint; false when nothing there would.
bool hint_for(const LoginEntry& entry, int card, char (&hint)[kHintSize])
{
    switch (entry.reason) {
    case RefusalReason::key_not_authorized:
        // The hint quotes the offered key, so an entry without one gets no hint.
        if (entry.key[0] == '\0')
            return false;
        format_text(hint, sizeof hint, text::kAddOfferedKey, entry.key);
        return true;
    case RefusalReason::password_login_off:
        // The two hint texts name the SSH and FTP settings; the web card has neither.
        if (card == kWebCard)
            return false;
        copy_text(hint, card == kSshCard ? text::kAllowSshPasswords : text::kAllowFtpPasswords);
        return true;
    case RefusalReason::anonymous_login_off:
        if (card != kFtpCard)
            return false;
        copy_text(hint, text::kAllowAnonymous);
        return true;
    default:
        return false;
    }
}

}  // namespace

namespace {

// Returns false before writing to out, so a caller must not read out after a failure.
bool make_line(const AppState& state, int card, char* out, std::size_t size)
{
    if (state.settings.runtime_dir[0] == '\0')
        return false;
    LoginRecord record;
    if (read_service_logins(state.settings.runtime_dir, service_word(card), record) != 1)
        return false;
    const LoginEntry* newest = newest_refusal(record);
    if (newest == nullptr)
        return false;
    // Stays empty if the time cannot be converted; the line is then made without it.
    char when[16] = "";
    std::time_t seconds = static_cast<std::time_t>(newest->time);
    struct tm local;
    if (::localtime_r(&seconds, &local) != nullptr)
        std::strftime(when, sizeof when, text::kRefusedTime, &local);
    char reason[kReasonSize];
    format_refusal_reason(*newest, reason, sizeof reason);
    char hint[kHintSize];
    if (hint_for(*newest, card, hint))
        format_text(out, size, text::kRefusedLoginHint, when, newest->address, reason, hint);
    else
        format_text(out, size, text::kRefusedLogin, when, newest->address, reason);
    return true;
}

}  // namespace

bool refusal_line(const AppState& state, int card, char* out, std::size_t size)
{
    bool made = make_line(state, card, out, size);
    // No line is remembered as an empty string. The buffer in draw_header is 512 bytes like
    // kLineSize; a smaller one could cut a long line and make it differ at each check.
    copy_text(last_line, made ? out : "");
    return made;
}

bool refusal_line_changed(const AppState& state)
{
    if (!service_running(state, state.card))
        return false;
    char line[kLineSize];
    // Matches the empty string refusal_line keeps, so no refusal before and none now is no change,
    // while one that has gone is.
    if (!make_line(state, state.card, line, sizeof line))
        line[0] = '\0';
    return std::strcmp(line, last_line) != 0;
}

}  // namespace qg
