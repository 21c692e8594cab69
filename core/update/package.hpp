#pragma once

#include "update/channel.hpp"

#include <cstddef>
#include <span>

namespace qg {

inline constexpr std::size_t kPackageSizeMin = 22;
inline constexpr std::size_t kPackageSizeMax = 33554432;

// Checks an update package file against the channel description it was
// offered with and against the reader (InkView model and firmware texts):
// its SHA-256, the exact archive shape, the manifest in the archive comment
// and every member's content. With a destination, the seven members are
// written under it at their installed names ("bin" must exist there, none
// of the files may). The whole file is read once into memory.
int verify_package(const char* path, const UpdateInfo& info, const char* model, const char* firmware,
                   const char* destination);

// The same checks on a package already in memory.
int verify_package_bytes(std::span<const unsigned char> archive, const UpdateInfo& info, const char* model,
                         const char* firmware, const char* destination);

}  // namespace qg
