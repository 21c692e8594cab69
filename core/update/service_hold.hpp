#pragma once

#include "session/session.hpp"
#include "settings/settings.hpp"

namespace qg {

// Owns the services for an installation switch: the session is held, so no
// service runs and none can be started until the hold ends.
class ServiceHold {
public:
    explicit ServiceHold(const Settings& settings) : settings_(settings) {}
    ServiceHold(const ServiceHold&) = delete;
    ServiceHold& operator=(const ServiceHold&) = delete;
    ~ServiceHold() { release(); }

    // Takes the session, waiting briefly for a controller that is ending by
    // itself; fails at once while a service runs.
    int acquire();
    void release();

private:
    Settings settings_;
    Session session_{0, 0, 0, -1};
    bool held_ = false;
};

}  // namespace qg
