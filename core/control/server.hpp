#pragma once

// The background controller: owns this user's session and its services and
// answers ControlRequest records on "control.sock" until it has nothing
// left to own.

#include "control/protocol.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <span>

namespace qg {

// Runs the controller with the settings the command line loaded; returns
// the program's exit status: 0 after an orderly end, 1 when setting up
// failed.
int run_controller(Settings& settings);

// Re-reads the settings file under settings.root. Values a running service
// was started with are kept, and so is runtime_dir; on failure the current
// record stays as it was.
int reload_settings(Settings& settings, const Session& session);

// What a request may do to the services. The controller uses
// reload_settings, start_service and stop_service; tests and the fuzzer
// pass their own.
struct ControllerActions {
    int (*reload)(Settings& settings, const Session& session);
    int (*start)(const Settings& settings, Session& session, const char* service);
    int (*stop)(Session& session, const char* service);
};

// Takes a received request apart. false means it is dropped without an
// answer: wrong size, wrong magic or a root without its terminator.
bool decode_request(std::span<const unsigned char> bytes, ControlRequest& request);

// Acts on one decoded request and fills the whole response. Returns true
// when the request commits the controller: a start or stop request of this
// installation, whatever its result.
bool handle_request(Settings& settings, Session& session, const ControlRequest& request,
                    const ControllerActions& actions, ControlResponse& response);

}  // namespace qg
