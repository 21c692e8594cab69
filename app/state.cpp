#include "state.hpp"

#include "messages.hpp"
#include "text_fit.hpp"

#include <string_view>

namespace qg {

AppState app_state;
std::uint8_t shutdown_done;
std::uint8_t unsupported_reader;
std::uint32_t pointer_log_count;

namespace {

const ServiceRow& row_of(int card) { return kServices[card >= 0 && card < kCardCount ? card : kSshCard]; }

}  // namespace

const char* service_word(int card) { return row_of(card).word; }

bool service_running(const AppState& state, int card) { return state.services.*row_of(card).slot != 0; }

void set_message(AppState& state, int card, const char* text)
{
    copy_text(state.messages[card >= 0 && card < kCardCount ? card : kSshCard], text);
}

void set_failure_message(AppState& state, int card, const char* text)
{
    const std::string_view failure = text;
    for (std::string_view hint : {"; see /tmp/", "; inspect /tmp/"}) {
        std::size_t at = failure.find(hint);
        if (at != std::string_view::npos) {
            char shown[kMessageSize];
            format_text(shown, sizeof shown, "%.*s%s", static_cast<int>(at), text, text::kSaveDiagnosticsHint);
            set_message(state, card, shown);
            return;
        }
    }
    set_message(state, card, text);
}

void set_all_messages(AppState& state, const char* text)
{
    for (int card = 0; card < kCardCount; ++card)
        set_message(state, card, text);
}

}  // namespace qg
