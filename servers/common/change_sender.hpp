#pragma once

#include <string_view>

namespace qg::servers {

// Connects to the session owner's socket for change notices, whose path the
// launcher puts into the environment. Without one (a server started by
// hand, or a machine without the firmware's library) notices go nowhere.
// The call must come before the server forks, drops its privileges or
// confines itself: every later process sends through this connection.
void open_change_sender();

// Tells the session owner that a client wrote and closed, made, moved or
// removed path, a path of the real file system. Never waits; names starting
// with a dot (partial uploads) are not told.
void notice_change(std::string_view path);
// A rename: told as a change of its target, or of its source when the
// target's name hides it.
void notice_move(std::string_view from, std::string_view to);

}  // namespace qg::servers
