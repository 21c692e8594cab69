#include "update/service_hold.hpp"

#include "control/client.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "services/services.hpp"

namespace qg {

namespace {

// A controller ends by itself soon after its last service stopped; it is
// given 60 pauses of 50 ms to do so.
constexpr int kSessionAttempts = 61;
constexpr long kSessionPauseMs = 50;

}  // namespace

int ServiceHold::acquire()
{
    for (int attempt = 1;; ++attempt) {
        if (open_session(settings_, session_) == 0) {
            held_ = true;
            return 0;
        }
        if (attempt == kSessionAttempts)
            break;
        // The answer replaces the settings it is given, so ask with a copy.
        Settings probe = settings_;
        Session answer{0, 0, 0, -1};
        if (controller_status(probe, answer) != 0 || any_service_running(answer))
            break;
        pause_ms(kSessionPauseMs);
    }
    return report_error("Stop both SSH and FTP before installing or rolling back an update.");
}

void ServiceHold::release()
{
    if (!held_)
        return;
    held_ = false;
    end_session(settings_, session_);
}

}  // namespace qg
