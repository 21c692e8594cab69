#include "foundation/process.hpp"

#include <cstdio>
#include <unistd.h>

namespace qg {

void exec_child(char* const argv[])
{
    ::execv(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
}

}  // namespace qg
