/*
 * Holds the application's global state and the helpers that read service pids and write each
 * card's message line. Card 0 is SSH; any other number is treated as FTP, so a message index stays
 * 0 or 1.
 */
#include "state.hpp"

#include "messages.hpp"
#include "text_fit.hpp"

#include <string_view>

namespace qg {

AppState app_state;
std::uint8_t shutdown_done;
std::uint8_t unsupported_reader;
std::uint32_t pointer_log_count;

const char* service_word(int card) { return card == 0 ? "ssh" : "ftp"; }

bool service_running(const AppState& state, int card)
{
    return (card == 0 ? state.services.ssh_pid : state.services.ftp_pid) != 0;
}

void set_message(AppState& state, int card, const char* text) { copy_text(state.messages[card != 0], text); }

void set_failure_message(AppState& state, int card, const char* text)
{
    const std::string_view failure = text;
    for (std::string_view hint : {"; see /tmp/", "; inspect /tmp/"}) {
        std::size_t at = failure.find(hint);
        if (at != std::string_view::npos) {
            // Keeps the text before the hint and drops the rest: "Failed; see /tmp/x" becomes
            // "Failed" followed by the diagnostics hint.
            format_text(state.messages[card != 0], kMessageSize, "%.*s%s", static_cast<int>(at), text,
                        text::kSaveDiagnosticsHint);
            return;
        }
    }
    set_message(state, card, text);
}

void set_both_messages(AppState& state, const char* text)
{
    set_message(state, 0, text);
    set_message(state, 1, text);
}

}  // namespace qg
