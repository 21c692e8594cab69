#pragma once

namespace qg::mdns {

// "quillgate mdns-announcer ARGUMENTS": answers multicast DNS for the
// reader's host name and announces the running servers until SIGTERM,
// SIGINT or SIGHUP, then withdraws them. argv[0] is the word. Logs to
// standard error; returns the exit status.
int announcer_main(int argc, char** argv);

}  // namespace qg::mdns
