#pragma once

#include "services/service_table.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"

#include <cstdint>

namespace qg {

// Proves bind_address:port can be bound right now; nothing listens.
int probe_port(const Settings& settings, std::uint32_t port);

// Starts argv[0] under a supervising child in its own process group and
// returns once the port accepts connections (at once for port 0: nothing to
// wait for). slot receives the supervising child's pid.
int launch_service(const Settings& settings, std::int32_t* slot, char* const argv[], const char* name,
                   std::uint32_t port);

// By service word: a row of kServices.
int start_service(const Settings& settings, Session& session, const char* service);
int stop_service(Session& session, const char* service);

// Clears the slot of a service whose supervising child has ended and says
// so on standard error; then the announcement follows the services.
void reap_services(const Settings& settings, Session& session);

// Signals the group of a supervising child, waits for it and clears slot.
int stop_slot(std::int32_t& slot, const char* service);

// When the services to announce changed (those running, while mdns is on
// and bind_address is not a loopback address), tells the running mDNS
// announcer the new set, or starts or stops it. A failure is reported and
// tried again only at the next change; it ends nothing else.
void follow_services(const Settings& settings, Session& session);

// The word of bin/quillgate that runs the announcer: the update package
// holds a fixed set of programs, so the session starts the tool itself.
inline constexpr char kMdnsAnnouncerWord[] = "mdns-announcer";
// The word of bin/quillgate that runs the browser service's server, for the
// same reason.
inline constexpr char kWebServerWord[] = "web-server";

// Stops every service, removes the credential copies from the session
// directory and releases the session lock.
void end_session(const Settings& settings, Session& session);

}  // namespace qg
