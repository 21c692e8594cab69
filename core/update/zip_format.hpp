#pragma once

// The three ZIP records a package is made of. Fields are little-endian on
// the wire; the records are read by copying their bytes into these packed
// structures, which is exact on the little-endian processors the programs
// run on.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qg::zip {

static_assert(std::endian::native == std::endian::little, "ZIP records are read in place");

inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kLocalSignature = 0x04034b50;

inline constexpr std::uint16_t kFlagUtf8Names = 0x0800;
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;
// File type bits of a Unix mode in the high half of the external attributes
// other than "regular file": directory, device, FIFO, socket, link.
inline constexpr std::uint32_t kSpecialTypeBits = 0x70000000;

struct [[gnu::packed]] EndRecord {
    std::uint32_t signature;
    std::uint16_t disk;
    std::uint16_t central_disk;
    std::uint16_t records_on_disk;
    std::uint16_t records_total;
    std::uint32_t central_size;
    std::uint32_t central_offset;
    std::uint16_t comment_length;
};

static_assert(offsetof(EndRecord, disk) == 4);
static_assert(offsetof(EndRecord, central_disk) == 6);
static_assert(offsetof(EndRecord, records_on_disk) == 8);
static_assert(offsetof(EndRecord, records_total) == 10);
static_assert(offsetof(EndRecord, central_size) == 12);
static_assert(offsetof(EndRecord, central_offset) == 16);
static_assert(offsetof(EndRecord, comment_length) == 20);
static_assert(sizeof(EndRecord) == 22);

struct [[gnu::packed]] CentralHeader {
    std::uint32_t signature;
    std::uint16_t version_made_by;
    std::uint16_t version_needed;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t modified;
    std::uint32_t crc32;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
    std::uint16_t name_length;
    std::uint16_t extra_length;
    std::uint16_t comment_length;
    std::uint16_t disk_start;
    std::uint16_t internal_attributes;
    std::uint32_t external_attributes;
    std::uint32_t local_offset;
};

static_assert(offsetof(CentralHeader, flags) == 8);
static_assert(offsetof(CentralHeader, method) == 10);
static_assert(offsetof(CentralHeader, modified) == 12);
static_assert(offsetof(CentralHeader, crc32) == 16);
static_assert(offsetof(CentralHeader, compressed_size) == 20);
static_assert(offsetof(CentralHeader, uncompressed_size) == 24);
static_assert(offsetof(CentralHeader, name_length) == 28);
static_assert(offsetof(CentralHeader, extra_length) == 30);
static_assert(offsetof(CentralHeader, comment_length) == 32);
static_assert(offsetof(CentralHeader, disk_start) == 34);
static_assert(offsetof(CentralHeader, internal_attributes) == 36);
static_assert(offsetof(CentralHeader, external_attributes) == 38);
static_assert(offsetof(CentralHeader, local_offset) == 42);
static_assert(sizeof(CentralHeader) == 46);

struct [[gnu::packed]] LocalHeader {
    std::uint32_t signature;
    std::uint16_t version_needed;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t modified;
    std::uint32_t crc32;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
    std::uint16_t name_length;
    std::uint16_t extra_length;
};

static_assert(offsetof(LocalHeader, flags) == 6);
static_assert(offsetof(LocalHeader, method) == 8);
static_assert(offsetof(LocalHeader, modified) == 10);
static_assert(offsetof(LocalHeader, crc32) == 14);
static_assert(offsetof(LocalHeader, compressed_size) == 18);
static_assert(offsetof(LocalHeader, uncompressed_size) == 22);
static_assert(offsetof(LocalHeader, name_length) == 26);
static_assert(offsetof(LocalHeader, extra_length) == 28);
static_assert(sizeof(LocalHeader) == 30);

// The caller has checked that sizeof(Record) bytes are available at bytes.
template <typename Record>
Record read_record(const unsigned char* bytes)
{
    Record record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

}  // namespace qg::zip
