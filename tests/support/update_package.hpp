#pragma once

// Builds update packages for tests with the release tool tools/build-package,
// from synthesized ARM program headers (no cross compiler needed).

#include <cstdint>
#include <string>
#include <vector>

namespace qgtest {

// A reader the test packages are built for.
inline constexpr const char* kTestModel = "PocketBook InkPad 4 (PB743G)";
inline constexpr const char* kTestFirmware = "U743.6.10.1234";

// A 64-byte ELF file header (plus tag) with the given identity fields.
std::string elf_file(unsigned char elf_class, std::uint16_t type, std::uint16_t machine, std::uint32_t flags,
                     const std::string& tag = "");
// An ARM soft-float executable header followed by tag.
std::string arm_program(const std::string& tag);

struct BuiltPackage {
    std::string archive;  // path of the ZIP file
    std::string channel;  // path of its channel description
};

// Builds a package in dir (which must exist) from the launcher in dist/, the
// settings default in dist/ and synthesized programs; extra goes to the tool.
BuiltPackage build_package(const std::string& dir, const std::string& version,
                           const std::vector<std::string>& extra = {});

std::string sha256_hex(const std::string& bytes);

// "QG-OTA-SHARED-1 ..." for a package with these bytes and rules.
std::string channel_for(const std::string& version, const std::string& archive_bytes,
                        const std::string& rules = "743G 610\n");

}  // namespace qgtest
