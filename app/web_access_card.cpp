#include "web_access_card.hpp"

#include "foundation/report.hpp"

#include <cstring>

namespace qg {

void forget_web_access(AppState& state)
{
    clear_web_access(state.web_access);
    state.web_access_failed = 0;
}

bool follow_web_access(AppState& state)
{
    if (!service_running(state, kWebCard) || state.settings.runtime_dir[0] == '\0') {
        const bool shown = state.web_access.token[0] != '\0';
        forget_web_access(state);
        return shown;
    }
    if (state.card != kWebCard || state.foreground == 0)
        return false;
    WebAccess fresh;
    if (fetch_web_access(state.settings.runtime_dir, state.web_access.token, fresh) != 0) {
        const bool changed = state.web_access_failed == 0 || state.web_access.token[0] != '\0';
        clear_web_access(state.web_access);
        set_failure_message(state, kWebCard, last_error);
        state.web_access_failed = 1;
        return changed;
    }
    bool changed = std::memcmp(&fresh, &state.web_access, sizeof fresh) != 0;
    // The service answers again: the word that it did not is stale.
    if (state.web_access_failed != 0) {
        set_message(state, kWebCard, "");
        state.web_access_failed = 0;
        changed = true;
    }
    std::memcpy(&state.web_access, &fresh, sizeof fresh);
    clear_web_access(fresh);
    return changed;
}

}  // namespace qg
