#pragma once

#include <cerrno>
#include <ctime>

namespace qg {

// Sleeps the whole interval even when signals interrupt it.
inline void pause_ms(long milliseconds)
{
    timespec rest = {milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace qg
