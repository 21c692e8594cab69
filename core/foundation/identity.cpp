#include "foundation/identity.hpp"

namespace qg {

// The version comes from the build (QG_VERSION), so that a release is built
// as the version it is published under.
const char* program_version() { return QG_PROGRAM_VERSION; }
const char* program_platform() { return "pocketbook-armv7-softfp"; }

}  // namespace qg
