#pragma once

namespace qg {

// For a freshly forked child: execv(argv[0], argv); when that returns,
// perror(argv[0]) and _exit(127).
[[noreturn]] void exec_child(char* const argv[]);

}  // namespace qg
