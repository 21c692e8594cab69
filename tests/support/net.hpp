#pragma once

namespace qgtest {

// A TCP port on 127.0.0.1 that nothing listens on right now. Several
// developers' suites may run on one machine, so tests never hard-code ports.
unsigned free_port();

// True when something accepts connections on 127.0.0.1:port.
bool port_open(unsigned port);

}  // namespace qgtest
