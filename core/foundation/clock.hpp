#pragma once

#include <cstdint>

namespace qg {

// Milliseconds on the monotonic clock. The reader sets its wall clock from
// the network at any time; waits and limits measured with this one neither
// end early nor stretch for hours when it jumps.
std::int64_t monotonic_ms();

}  // namespace qg
