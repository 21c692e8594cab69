/*
 * Decides whether an update archive may be used, and optionally unpacks it. The file is read into
 * one buffer; from there the checks run from the outside in: digest, end record, manifest, then
 * each member through the central directory. Each stage establishes the bounds that the next one
 * relies on before it reads, so their order matters. Member content is decoded into a buffer of
 * its own, checked, and only then written to the destination. Malformed input and failed
 * allocations share one error message, while a digest mismatch and an unreadable file have their
 * own.
 */
#include "update/package.hpp"

#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "update/members.hpp"
#include "update/update_file.hpp"
#include "update/zip_format.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr const char* kInvalidArchive = "Invalid, incomplete or incompatible Quillgate update archive.";

// The end record has 22 bytes and its 16-bit length field allows 65535 more: 22 + 65535 = 65557.
constexpr std::size_t kEndSearchSpan = 65557;  // end record plus the longest comment
constexpr std::uint16_t kMemberCount = kPackageMemberCount;
constexpr std::size_t kCommentMax = 16256;
constexpr std::size_t kNameMax = 128;
constexpr std::uint32_t kMemberSizeMax = 16777216;
// Seven members of the largest permitted size would come to 112 MiB, so this 64 MiB total is a
// limit of its own.
constexpr std::uint64_t kTotalSizeMax = 67108864;

constexpr std::string_view kManifestMagic = "QG-PACKAGE-1";

struct FreeBytes {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};
using Bytes = std::unique_ptr<unsigned char[], FreeBytes>;

// malloc rather than new: running out of memory is an invalid package, not
// an exception.
Bytes allocate(std::size_t size) { return Bytes(static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size))); }

int invalid_archive() { return report_error("%s", kInvalidArchive); }

// Compares in lower-case hexadecimal, so the checksum must be lower case as well. The 65 compared
// characters include the terminator, which makes a checksum longer than 64 digits fail.
bool digest_matches(std::span<const unsigned char> archive, const char* checksum)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(archive.data(), archive.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
        digest_length != 32)
        return false;
    static constexpr char kHex[] = "0123456789abcdef";
    char text[65];
    for (unsigned int i = 0; i < digest_length; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    text[64] = '\0';
    return std::strncmp(text, checksum, sizeof text) == 0;
}

// The end record nearest the end of the file whose comment reaches the end
// of the file exactly; later checks never fall back to another candidate.
std::optional<std::size_t> find_end_record(std::span<const unsigned char> archive)
{
    std::size_t size = archive.size();
    // Raising size to at least the span before subtracting keeps the unsigned result from
    // wrapping. A 1000-byte file gives 0, and a 100000-byte file gives 34443.
    std::size_t lowest = (size > kEndSearchSpan ? size : kEndSearchSpan) - kEndSearchSpan;
    // Needs a file at least as large as the end record, which the caller's minimum size provides.
    // The lower limit is tested before the decrement, so offset cannot pass below 0.
    for (std::size_t offset = size - sizeof(zip::EndRecord);; --offset) {
        auto end = zip::read_record<zip::EndRecord>(archive.data() + offset);
        // In a 1000-byte file, a record at 878 must declare a comment of 100 bytes, because 878 +
        // 22 + 100 = 1000. This rejects signature bytes that merely occur inside the comment.
        if (end.signature == zip::kEndSignature && offset + sizeof end + end.comment_length == size)
            return offset;
        if (offset == lowest)
            return std::nullopt;
    }
}

// Splits off one LF-terminated line; false when no LF is left.
bool take_line(std::string_view& rest, std::string_view& line)
{
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos)
        return false;
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    return true;
}

// The manifest names the package format, the platform and the version, then
// carries compatibility rules that must admit this reader exactly as a
// channel description's rules would.
bool manifest_valid(std::string_view comment, const UpdateInfo& info, const char* model, const char* firmware)
{
    std::string_view rest = comment;
    std::string_view magic, platform, version;
    if (!take_line(rest, magic) || !take_line(rest, platform) || !take_line(rest, version))
        return false;
    if (magic != kManifestMagic || platform != program_platform() || version != info.version)
        return false;

    char text[kUpdateTextMax + 1];
    // Rebuilds a channel description from the manifest's rules, so the same parser judges both.
    // The checksum comes from info, because an archive cannot contain its own digest. A result
    // that does not fit is refused below instead of being parsed with its last rules cut off.
    int length = std::snprintf(text, sizeof text, "%.*s\n%s\n%s\n%s\n%.*s",
                               static_cast<int>(kChannelMagic.size()), kChannelMagic.data(), program_platform(),
                               info.version, info.checksum, static_cast<int>(rest.size()), rest.data());
    if (length < 0 || static_cast<std::size_t>(length) > kUpdateTextMax)
        return false;
    // Only the parser's verdict counts; the parsed fields are discarded.
    UpdateInfo parsed;
    return parse_update_info(std::string_view(text, static_cast<std::size_t>(length)), model, firmware, parsed) == 0;
}

bool inflate_exactly(const unsigned char* data, std::uint32_t compressed, unsigned char* out, std::uint32_t size)
{
    z_stream stream{};
    // Negative window bits select raw deflate data, the form ZIP members use, without a zlib
    // header or trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = compressed;
    stream.next_out = out;
    stream.avail_out = size;
    // The output buffer has exactly the declared size, so one call must finish the stream. Input
    // left over, or output space left unfilled, means the header's sizes do not describe the data,
    // and the member is refused.
    int status = inflate(&stream, Z_FINISH);
    bool ok = status == Z_STREAM_END && stream.avail_in == 0 && stream.avail_out == 0;
    inflateEnd(&stream);
    return ok;
}

bool decode_member(const zip::CentralHeader& header, const unsigned char* data, unsigned char* out)
{
    // Stored data is copied by its uncompressed size, while the caller has bounded only the
    // compressed size. The two must be equal or the copy could read beyond the member's data.
    if (header.method == zip::kMethodStored) {
        if (header.compressed_size != header.uncompressed_size)
            return false;
        std::memcpy(out, data, header.uncompressed_size);
        return true;
    }
    return inflate_exactly(data, header.compressed_size, out, header.uncompressed_size);
}

bool central_header_valid(const zip::CentralHeader& header)
{
    // The UTF-8 name flag is the only one accepted. This excludes encrypted members and those
    // whose sizes follow the data in a descriptor, so the sizes in the headers can be relied on
    // when walking. An empty member is refused too.
    return header.signature == zip::kCentralSignature && (header.flags & ~zip::kFlagUtf8Names) == 0 &&
           (header.method == zip::kMethodStored || header.method == zip::kMethodDeflated) &&
           header.disk_start == 0 && (header.external_attributes & zip::kSpecialTypeBits) == 0 &&
           header.name_length <= kNameMax && header.uncompressed_size >= 1 &&
           header.uncompressed_size <= kMemberSizeMax;
}

// Compares the fields that both headers carry. The name bytes lie behind the local header and are
// compared by the caller, once it knows they are in bounds.
bool local_header_matches(const zip::LocalHeader& local, const zip::CentralHeader& central)
{
    return local.signature == zip::kLocalSignature && local.flags == central.flags &&
           local.method == central.method && local.crc32 == central.crc32 &&
           local.compressed_size == central.compressed_size &&
           local.uncompressed_size == central.uncompressed_size && local.name_length == central.name_length;
}

// Writes one checked member under the destination with its final mode.
int extract_member(const char* destination, const PackageMember& member, const unsigned char* content,
                   std::size_t size)
{
    char path[kPathSize];
    if (join_path(path, destination, member.installed_name) != 0)
        return -1;
    if (write_update_file(path, content, size) != 0)
        return -1;
    // Programs are made executable only after their content has been written completely.
    return member.executable ? make_update_program(path) : 0;
}

// Walks the central directory. Every local header must start where the
// previous member's data ended, from offset 0, so the archive holds no byte
// that is not part of a checked record.
int verify_members(std::span<const unsigned char> archive, std::size_t end_offset, std::size_t central_offset,
                   const char* destination)
{
    const unsigned char* bytes = archive.data();
    std::array<bool, kPackageMemberCount> seen{};
    std::uint64_t total = 0;
    std::size_t expected_local = 0;
    std::size_t position = central_offset;

    for (unsigned remaining = kMemberCount; remaining > 0; --remaining) {
        // This read is in bounds: the caller has checked that there is room for the first header,
        // and the end of each pass checks it for the next.
        auto header = zip::read_record<zip::CentralHeader>(bytes + position);
        if (!central_header_valid(header))
            return invalid_archive();
        // The sum is formed in 64 bits so that it cannot wrap where size_t has 32.
        std::uint64_t header_end = std::uint64_t{position} + sizeof header + header.name_length +
                                   header.extra_length + header.comment_length;
        // Offsets must follow on without a gap. If the first member has a 30-byte header, a
        // 20-byte name, no extra field and 100 bytes of data, the second must start at 150.
        if (header_end > end_offset || header.local_offset != expected_local)
            return invalid_archive();
        std::size_t local_offset = header.local_offset;
        // The order of the two tests matters: the subtraction would wrap if the offset lay beyond
        // the directory.
        if (local_offset >= central_offset || central_offset - local_offset < sizeof(zip::LocalHeader))
            return invalid_archive();
        auto local = zip::read_record<zip::LocalHeader>(bytes + local_offset);
        if (local.signature != zip::kLocalSignature)
            return invalid_archive();

        std::string_view name(reinterpret_cast<const char*>(bytes + position + sizeof header), header.name_length);
        const PackageMember* member = find_package_member(name);
        if (member == nullptr)
            return invalid_archive();
        // The lookup returned a pointer into the same table, so the difference is an index from 0
        // to 6.
        std::size_t index = static_cast<std::size_t>(member - package_members().data());
        // Refusing repeats is what lets the fixed count of passes prove that no member is absent.
        if (seen[index])
            return invalid_archive();

        total += header.uncompressed_size;
        // The running total is checked before this member's buffer is allocated.
        if (total > kTotalSizeMax || !local_header_matches(local, header))
            return invalid_archive();

        std::uint64_t data_start =
            std::uint64_t{local_offset} + sizeof local + local.name_length + local.extra_length;
        // Once data_start is known not to exceed central_offset, the remaining space can be
        // computed without wrapping. Member data must end before the central directory begins.
        if (data_start > central_offset || header.compressed_size > central_offset - data_start)
            return invalid_archive();
        // Both names have the same length by now, and the test above has shown that the local one
        // lies before the central directory.
        if (std::memcmp(bytes + local_offset + sizeof local, name.data(), name.size()) != 0)
            return invalid_archive();
        expected_local = static_cast<std::size_t>(data_start + header.compressed_size);

        Bytes content = allocate(header.uncompressed_size);
        if (!content || !decode_member(header, bytes + data_start, content.get()))
            return invalid_archive();
        // The CRC covers the decoded bytes, so it also catches data that inflates to the right
        // length with wrong content.
        if (crc32_z(0, content.get(), header.uncompressed_size) != header.crc32)
            return invalid_archive();
        std::span<const unsigned char> decoded(content.get(), header.uncompressed_size);
        if (!member_content_valid(*member, decoded))
            return invalid_archive();
        // Files are written during the walk, so a failure in a later member leaves earlier ones in
        // the destination. On an error the caller has to treat that tree as incomplete.
        if (destination != nullptr &&
            extract_member(destination, *member, content.get(), header.uncompressed_size) != 0)
            return -1;

        seen[index] = true;
        position = static_cast<std::size_t>(header_end);
        if (remaining > 1 && end_offset - position < sizeof(zip::CentralHeader))
            return invalid_archive();
    }
    // Seven distinct names were seen, so every member is present.
    if (position != end_offset || expected_local != central_offset)
        return invalid_archive();
    return 0;
}

}  // namespace

int verify_package_bytes(std::span<const unsigned char> archive, const UpdateInfo& info, const char* model,
                         const char* firmware, const char* destination)
{
    if (archive.size() < kPackageSizeMin || archive.size() > kPackageSizeMax)
        return invalid_archive();
    // The digest comes first, so a corrupt download is reported as such
    // whatever its bytes look like.
    if (!digest_matches(archive, info.checksum))
        return report_error("Update checksum mismatch. Download again.");

    std::optional<std::size_t> found = find_end_record(archive);
    if (!found)
        return invalid_archive();
    std::size_t end_offset = *found;
    auto end = zip::read_record<zip::EndRecord>(archive.data() + end_offset);
    // Accepts only a single-disk archive with the exact member count. The size is compared with
    // end_offset before it is subtracted, and the stated offset must place the directory directly
    // in front of the end record.
    if (end.disk != 0 || end.central_disk != 0 || end.records_on_disk != kMemberCount ||
        end.records_total != kMemberCount || end.central_size > end_offset ||
        end.central_offset != end_offset - end.central_size)
        return invalid_archive();
    std::string_view comment(reinterpret_cast<const char*>(archive.data() + end_offset + sizeof end),
                             end.comment_length);
    // A NUL is refused because the manifest's rules are later formatted as a string, which would
    // stop there and drop the rules behind it.
    if (comment.empty() || comment.size() > kCommentMax || comment.find('\0') != std::string_view::npos)
        return invalid_archive();
    if (!manifest_valid(comment, info, model, firmware))
        return invalid_archive();
    // Guarantees the first header read in verify_members.
    if (end_offset - end.central_offset < sizeof(zip::CentralHeader))
        return invalid_archive();
    return verify_members(archive, end_offset, end.central_offset, destination);
}

int verify_package(const char* path, const UpdateInfo& info, const char* model, const char* firmware,
                   const char* destination)
{
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return report_error("Cannot read downloaded update.");
    struct stat st;
    // Type and size are taken from the open descriptor, so they describe the file that is read
    // even if the path is renamed meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kPackageSizeMin) ||
        st.st_size > static_cast<off_t>(kPackageSizeMax))
        return invalid_archive();

    std::size_t size = static_cast<std::size_t>(st.st_size);
    Bytes archive = allocate(size);
    if (!archive)
        return invalid_archive();
    for (std::size_t done = 0; done < size;) {
        ssize_t got = ::read(fd.get(), archive.get() + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 means the file became shorter than the size found above.
        if (got <= 0)
            return invalid_archive();
        done += static_cast<std::size_t>(got);
    }
    fd.reset();
    return verify_package_bytes(std::span<const unsigned char>(archive.get(), size), info, model, firmware,
                                destination);
}

}  // namespace qg
