#pragma once

namespace qg::web {

// "quillgate web-server --address A --port P --top DIR --access SOCKET
// [--user ACCOUNT]": serves the browser page and the files below DIR on
// A:P until SIGTERM, SIGINT or SIGHUP, and hands the PIN and login tokens
// to the session's owner on SOCKET. Started by the superuser, it serves as
// ACCOUNT once its sockets are bound. argv[0] is the word. Logs to standard
// error; returns the exit status.
int server_main(int argc, char** argv);

}  // namespace qg::web
