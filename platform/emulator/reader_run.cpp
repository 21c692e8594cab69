// reader-run READER_DIR PROGRAM [ARGUMENT...]
//
// Runs PROGRAM inside the emulated reader laid out in READER_DIR: its
// mnt/ext1 is the program's /mnt/ext1 and its ebrmain the program's
// /ebrmain, with the caller's own user id. Exit status: the program's, or
// 125 when the reader cannot be entered and 127 when PROGRAM cannot be run.
#include "reader_namespace.hpp"

#include <cstdio>
#include <cstring>
#include <cerrno>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: reader-run READER_DIR PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    std::string error;
    if (!qgemu::enter_emulated_reader(argv[1], error)) {
        std::fprintf(stderr, "reader-run: %s\n", error.c_str());
        return 125;
    }
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "reader-run: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
