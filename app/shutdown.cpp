#include "shutdown.hpp"

#include "editing.hpp"
#include "fonts.hpp"
#include "foundation/report.hpp"
#include "library_refresh.hpp"
#include "messages.hpp"
#include "status_timer.hpp"
#include "toolbar.hpp"
#include "update_flow.hpp"
#include "web_access_card.hpp"

#include <cstdio>

namespace qg {

void shutdown_app(AppState& state)
{
    shutdown_done = 1;
    clear_status_timer();
    close_update_flow();
    cancel_library_refresh(state);
    const bool hand_off = state.exit_refresh_armed != 0;
    state.exit_refresh_armed = 0;
    close_fonts(state);
    release_toolbar(state);
    wipe_password_buffers(state);
    forget_web_access(state);
    if (!hand_off || unsupported_reader != 0)
        return;
    if (start_library_refresh(state, RefreshMode::exit) == 0)
        std::fputs(text::kExitRefreshHandedOff, stderr);
    else
        std::fprintf(stderr, text::kExitRefreshFailed, last_error);
}

}  // namespace qg
