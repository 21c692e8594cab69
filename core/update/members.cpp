/*
 * Holds the fixed table of files an update package may contain and judges whether decoded bytes
 * suit a given entry. A caller looks an entry up by its archive name, then passes that entry with
 * the content to the validity check, which picks a test by the entry's kind. The tests read
 * headers and text only; nothing is executed or written, and the table is constant.
 */
#include "update/members.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace qg {

namespace {

constexpr std::array<PackageMember, kPackageMemberCount> kMembers = {{
    {"applications/Quillgate.app", "Quillgate.app", MemberCheck::launcher, true},
    {"system/share/quillgate/quillgate.conf.default", "quillgate.conf.default", MemberCheck::settings_default, false},
    {"system/share/quillgate/bin/quillgate", "bin/quillgate", MemberCheck::arm_executable, true},
    {"system/share/quillgate/bin/quillgate.app", "bin/quillgate.app", MemberCheck::arm_executable, true},
    {"system/share/quillgate/bin/dropbear", "bin/dropbear", MemberCheck::arm_executable, true},
    {"system/share/quillgate/bin/dropbearkey", "bin/dropbearkey", MemberCheck::arm_executable, true},
    {"system/share/quillgate/bin/vsftpd", "bin/vsftpd", MemberCheck::arm_executable, true},
}};

constexpr std::string_view kScriptStart = "#!/bin/sh\n";

// ELF32 file header fields that decide whether a program runs on the reader.
constexpr std::size_t kElfHeaderSize = 52;
constexpr unsigned char kElfIdent[] = {0x7f, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */, 1 /* version */};
constexpr std::size_t kElfTypeOffset = 16;
constexpr std::size_t kElfMachineOffset = 18;
constexpr std::size_t kElfFlagsOffset = 36;
constexpr std::uint16_t kElfExecutable = 2;
constexpr std::uint16_t kElfSharedObject = 3;
constexpr std::uint16_t kElfMachineArm = 40;
constexpr std::uint32_t kElfArmHardFloat = 0x400;

// Assembles a little-endian value from its highest byte down, so it works on unaligned data and on
// any host byte order. The bytes 28 00 give 0 first and then 0x28, which is 40. The caller makes
// sure offset plus the value's size lies within the span.
template <typename Value>
Value read_le(std::span<const unsigned char> bytes, std::size_t offset)
{
    Value value = 0;
    for (std::size_t i = sizeof(Value); i-- > 0;)
        value = static_cast<Value>((value << 8) | bytes[offset + i]);
    return value;
}

// A NUL byte anywhere refuses the script, so binary data behind a valid first line does not pass.
bool launcher_valid(std::span<const unsigned char> content)
{
    return content.size() >= kScriptStart.size() &&
           std::memcmp(content.data(), kScriptStart.data(), kScriptStart.size()) == 0 &&
           std::memchr(content.data(), '\0', content.size()) == nullptr;
}

bool arm_executable_valid(std::span<const unsigned char> content)
{
    // The size test must come first: the comparison and the field reads below, which reach up to
    // byte 40, rely on it.
    if (content.size() < kElfHeaderSize || std::memcmp(content.data(), kElfIdent, sizeof kElfIdent) != 0)
        return false;
    auto type = read_le<std::uint16_t>(content, kElfTypeOffset);
    auto machine = read_le<std::uint16_t>(content, kElfMachineOffset);
    auto flags = read_le<std::uint32_t>(content, kElfFlagsOffset);
    // Position-independent executables carry the shared object type, so both types are accepted.
    return (type == kElfExecutable || type == kElfSharedObject) && machine == kElfMachineArm &&
           (flags & kElfArmHardFloat) == 0;
}

}  // namespace

std::span<const PackageMember, kPackageMemberCount> package_members() { return kMembers; }

// Returns a pointer into the static table, so it stays valid and its distance from the first entry
// is the member's index.
const PackageMember* find_package_member(std::string_view archive_name)
{
    for (const PackageMember& member : kMembers)
        if (member.archive_name == archive_name)
            return &member;
    return nullptr;
}

bool member_content_valid(const PackageMember& member, std::span<const unsigned char> content)
{
    switch (member.check) {
    case MemberCheck::launcher:
        return launcher_valid(content);
    case MemberCheck::arm_executable:
        return arm_executable_valid(content);
    // Any content passes here; the package walk has already checked its size and CRC.
    case MemberCheck::settings_default:
        return true;
    }
    return false;
}

}  // namespace qg
