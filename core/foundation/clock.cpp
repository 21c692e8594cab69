/*
 * Turns CLOCK_MONOTONIC into whole milliseconds, rounding down: 2 s and 5,999,999 ns give 2005.
 */
#include "foundation/clock.hpp"

#include <ctime>

namespace qg {

std::int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace qg
