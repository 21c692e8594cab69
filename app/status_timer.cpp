#include "status_timer.hpp"

#include "control/client.hpp"
#include "credentials/host_key.hpp"
#include "diagnostics/address.hpp"
#include "foundation/report.hpp"
#include "library_refresh.hpp"
#include "messages.hpp"
#include "refusal_line.hpp"
#include "screen.hpp"
#include "update_flow.hpp"
#include "web_access_card.hpp"

#include <cstring>

namespace qg {

namespace {

constexpr char kTimerName[] = "quillgate-status";
constexpr int kTransferPeriodMs = 100;
constexpr int kPeriodMs = 1000;

}  // namespace

void arm_status_timer()
{
    // The period is chosen anew at each arming, so the slower pace returns by itself once the
    // transfer is over.
    SetHardTimer(kTimerName, status_tick, update_busy() ? kTransferPeriodMs : kPeriodMs);
}

void clear_status_timer() { ClearTimer(status_tick); }

void status_tick()
{
    AppState& state = app_state;
    update_step();

    int refresh = poll_library_refresh(state);
    if (refresh > 0)
        set_all_messages(state, text::kRefreshFinished);
    else if (refresh < 0)
        set_all_messages(state, last_error);
    bool automatic = state.foreground != 0 && show_automatic_refresh(state);

    const Session before = state.services;
    controller_status(state.settings, state.services);
    constexpr const char* kExited[kCardCount] = {text::kSshExited, text::kFtpExited, text::kWebExited};
    bool services_changed = false;
    for (int card = 0; card < kCardCount; ++card) {
        const std::int32_t was = before.*kServices[card].slot;
        const std::int32_t now = state.services.*kServices[card].slot;
        if (was != 0 && now == 0)
            set_message(state, card, kExited[card]);
        services_changed = services_changed || was != now;
    }
    // Started elsewhere (from the command line, say): the key exists now.
    if (before.ssh_pid == 0 && state.services.ssh_pid != 0)
        host_key_fingerprint(state.settings, state.fingerprint_text);
    // A browser that used the code shown gets the next one on the screen.
    const bool access_changed = state.dialog_busy == 0 && state.editor == 0 && follow_web_access(state);

    char address[kAddressTextSize];
    device_address(state.settings, address, sizeof address);
    char name[kLocalNameSize];
    announced_name(state.settings, name, sizeof name);

    if (state.foreground != 0) {
        bool changed = refresh != 0 || automatic || services_changed || access_changed ||
                       std::strcmp(address, state.address) != 0 || std::strcmp(name, state.local_name) != 0 ||
                       refusal_line_changed(state);
        if (changed && state.dialog_busy == 0 && state.editor == 0) {
            refresh_address(state);
            draw_screen(state);
        }
        arm_status_timer();
    } else if (state.library_refresh_pid != 0 || state.library_refresh_pending != 0) {
        arm_status_timer();
    }
}

}  // namespace qg
