#pragma once

namespace qg {

const char* program_version();
const char* program_platform();

}  // namespace qg
