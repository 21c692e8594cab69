// Feeds arbitrary bytes to the package verifier as if they were a downloaded
// package. The expected checksum is derived from the input itself, so every
// input passes the digest check and reaches the archive and manifest checks.
// Inputs that verify are extracted as well, which must then succeed too.
#include "update/channel.hpp"
#include "update/package.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kModel = "PocketBook InkPad 4 (PB743G)";
constexpr const char* kFirmware = "U743.6.10.1234";
// The version the seeds' manifests name.
constexpr const char* kVersion = "0.3.2";

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checksum_of(const std::uint8_t* data, std::size_t size, char (&out)[65])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 && length == 32);
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    out[64] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static qg::UpdateInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.version, kVersion);
    checksum_of(data, size, info.checksum);

    std::span<const unsigned char> archive(data, size);
    if (qg::verify_package_bytes(archive, info, kModel, kFirmware, nullptr) != 0)
        return 0;
    require(size >= qg::kPackageSizeMin && size <= qg::kPackageSizeMax);

    char tree[] = "/tmp/qg-fuzz-tree-XXXXXX";
    require(::mkdtemp(tree) != nullptr);
    std::string bin = std::string(tree) + "/bin";
    require(::mkdir(bin.c_str(), 0700) == 0);
    require(qg::verify_package_bytes(archive, info, kModel, kFirmware, tree) == 0);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
        files += entry.is_regular_file() ? 1 : 0;
    require(files == 7);
    std::filesystem::remove_all(tree);
    return 0;
}
