#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qg {

enum class MemberCheck { launcher, settings_default, arm_executable };

// One of the seven files of an update package.
struct PackageMember {
    std::string_view archive_name;    // path in the archive, relative to the reader's storage
    const char* installed_name;       // path under the tree being built for the install root
    MemberCheck check;
    bool executable;                  // mode 0755 after extraction, else 0600
};

inline constexpr std::size_t kPackageMemberCount = 7;

std::span<const PackageMember, kPackageMemberCount> package_members();

// The member with exactly this archive name, or nullptr.
const PackageMember* find_package_member(std::string_view archive_name);

// Whether decoded content is acceptable for the member: a /bin/sh launcher
// script, or an ELF32 ARM soft-float executable or shared object.
bool member_content_valid(const PackageMember& member, std::span<const unsigned char> content);

}  // namespace qg
