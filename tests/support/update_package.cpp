/*
 * Makes small update packages and the texts that describe them. build_package() writes header-only
 * programs from arm_program() into a folder and passes them to the packaging tool, which is told
 * where to put the archive and its channel file. channel_for() composes such a text directly,
 * hashing with sha256_hex(), so a test can describe arbitrary bytes without running the tool.
 */
#include "support/update_package.hpp"

#include "support/install_root.hpp"
#include "support/process.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qgtest {

namespace {

// Low byte first, matching the byte order elf_file() declares: 40 at offset 18 becomes 0x28, 0x00.
// The string must already reach past the offset.
void put16(std::string& bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<char>(value & 0xff);
    bytes[offset + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string elf_file(unsigned char elf_class, std::uint16_t type, std::uint16_t machine, std::uint32_t flags,
                     const std::string& tag)
{
    // The fields sit at their 32-bit ELF offsets whatever elf_class says, and 52 is the size of
    // that header. The tag starts at byte 64, behind zero padding.
    std::string bytes(64, '\0');
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', elf_class, 1, 1};
    std::memcpy(bytes.data(), ident, sizeof ident);
    put16(bytes, 16, type);
    put16(bytes, 18, machine);
    put32(bytes, 20, 1);
    put32(bytes, 36, flags);
    put16(bytes, 40, 52);
    return bytes + tag;
}

std::string arm_program(const std::string& tag)
{
    // EABI version 5 with the soft-float flag, as an armel toolchain writes it.
    return elf_file(1, 2, 40, 0x05000200, tag);
}

BuiltPackage build_package(const std::string& dir, const std::string& version,
                           const std::vector<std::string>& extra)
{
    std::string programs = dir + "/programs-" + version;
    std::filesystem::create_directories(programs);
    // The tag holds name and version, so no two programs, and no two versions of one, have the
    // same bytes.
    for (const char* name : {"quillgate", "quillgate.app", "dropbear", "dropbearkey", "vsftpd"})
        write_file(programs + "/" + name, arm_program(std::string(name) + " " + version + "\n"), 0755);

    BuiltPackage built{dir + "/quillgate-" + version + ".zip", dir + "/quillgate-" + version + ".txt"};
    std::string source = QG_SOURCE_DIR;
    std::vector<std::string> argv = {"python3", source + "/tools/build-package", "--version", version,
                                     "--launcher", source + "/dist/launcher", "--settings-default",
                                     source + "/dist/quillgate.conf.default", "--bin", programs,
                                     "--output", built.archive, "--channel", built.channel};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult result = run(argv);
    if (result.status != 0)
        throw std::runtime_error("build-package failed: " + result.err);
    return built;
}

std::string sha256_hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0x3a gives "3a".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

std::string channel_for(const std::string& version, const std::string& archive_bytes, const std::string& rules)
{
    // rules is appended as it stands, so it must bring its own line ends.
    return "QG-OTA-SHARED-1\npocketbook-armv7-softfp\n" + version + "\n" + sha256_hex(archive_bytes) + "\n" + rules;
}

}  // namespace qgtest
