#include "foundation/identity.hpp"

namespace qg {

const char* program_version() { return "0.3.1"; }
const char* program_platform() { return "pocketbook-armv7-softfp"; }

}  // namespace qg
