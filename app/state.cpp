#include "state.hpp"

namespace qg {

AppState app_state;
std::uint8_t shutdown_done;
std::uint8_t unsupported_reader;
std::uint32_t pointer_log_count;

}  // namespace qg
