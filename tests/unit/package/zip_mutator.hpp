/*
 * Archive::parse() finds the end record, walks the central directory and follows each entry to its
 * local header, giving one Member per entry. Tests change the Members, and write() lays out the
 * local records, the central directory and the end record again. Sizes and CRC are written as the
 * Member holds them, so a changed field can contradict the data; set_stored() and set_data() are
 * there to keep chosen fields in step. All numbers pass through get() and put(), which use the
 * little-endian order of the zip format.
 */
#pragma once

// Takes a package apart into its records and writes it back, so tests can
// derive broken archives from a good one. Offsets and the end record's
// counts are recomputed on writing unless a test overrides them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>
#include <zlib.h>

namespace zipmut {

// Starts at the last byte, which is the highest: 34 12 gives 0x12, then 0x1234. The cast keeps
// bytes from 0x80 up from being sign-extended. The width is at most 4, and the caller keeps the
// range inside b.
inline std::uint32_t get(const std::string& b, std::size_t at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(b[at + i]);
    return value;
}

// Appends the lowest byte first, so 0x1234 in two bytes becomes 34 12. Bits above the width are
// dropped: 65536 in two bytes is written as 0.
inline void put(std::string& b, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        b += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Name, flags, method, CRC and sizes exist once and go into both the local and the central record,
// so those two always agree. Only the extra fields are kept apart for each record.
struct Member {
    std::string name;
    std::uint16_t version_needed = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t modified = 0x00210000;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::string local_extra;
    std::string data;  // compressed bytes as stored
    std::uint16_t made_by = 0x0314;
    // The upper 16 bits hold the Unix mode, here a regular file with permissions 755.
    std::uint32_t external = 0100755u << 16;
    std::string central_extra;
    std::string central_comment;
    // Filled by tests only; parse() leaves it empty. Later offsets take it into account.
    std::string padding_after;  // bytes between this member's data and the next record

    // Replaces the content, stored, with matching sizes and CRC.
    void set_stored(const std::string& content)
    {
        // Method 0 stores bytes unchanged, so one length serves as both sizes and the CRC covers
        // the data directly. For "abc" both sizes are 3.
        method = 0;
        data = content;
        size = compressed_size = static_cast<std::uint32_t>(content.size());
        crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                               static_cast<uInt>(content.size())));
    }
    // Changes the stored bytes only, keeping the compressed size in step.
    void set_data(const std::string& bytes)
    {
        // The method, full size and CRC keep their old values, so they may no longer fit the new
        // bytes.
        data = bytes;
        compressed_size = static_cast<std::uint32_t>(bytes.size());
    }
};

struct Archive {
    std::vector<Member> members;
    std::string comment;
    int record_count = -1;  // -1: the number of members

    // Expects a well-formed archive: a missing end record throws, but the other signatures are not
    // compared.
    static Archive parse(const std::string& b)
    {
        Archive archive;
        // Searches from the back, because the end record comes last and the same four bytes may
        // occur earlier in packed data.
        std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
        if (end == std::string::npos)
            throw std::runtime_error("no end record");
        std::uint32_t count = get(b, end + 10, 2);
        std::size_t central = get(b, end + 16, 4);
        archive.comment = b.substr(end + 22, get(b, end + 20, 2));
        for (std::uint32_t i = 0; i < count; ++i) {
            Member m;
            m.made_by = static_cast<std::uint16_t>(get(b, central + 4, 2));
            m.flags = static_cast<std::uint16_t>(get(b, central + 8, 2));
            m.method = static_cast<std::uint16_t>(get(b, central + 10, 2));
            m.modified = get(b, central + 12, 4);
            m.crc = get(b, central + 16, 4);
            m.compressed_size = get(b, central + 20, 4);
            m.size = get(b, central + 24, 4);
            std::size_t name_length = get(b, central + 28, 2);
            std::size_t extra_length = get(b, central + 30, 2);
            std::size_t comment_length = get(b, central + 32, 2);
            m.external = get(b, central + 38, 4);
            std::size_t local = get(b, central + 42, 4);
            m.name = b.substr(central + 46, name_length);
            m.central_extra = b.substr(central + 46 + name_length, extra_length);
            m.central_comment = b.substr(central + 46 + name_length + extra_length, comment_length);
            m.version_needed = static_cast<std::uint16_t>(get(b, local + 4, 2));
            // The local extra field can differ in length from the central one, so the data start
            // needs this value. With a name of 5 and an extra of 4 bytes, data begins at local +
            // 39.
            std::size_t local_extra = get(b, local + 28, 2);
            m.local_extra = b.substr(local + 30 + name_length, local_extra);
            // The length comes from the central entry, since a local header may hold zero when the
            // sizes follow the data.
            m.data = b.substr(local + 30 + name_length + local_extra, m.compressed_size);
            archive.members.push_back(m);
            central += 46 + name_length + extra_length + comment_length;
        }
        return archive;
    }

    // Returns the first member whose name ends in the suffix, so tests can leave out leading
    // folders. The reference points into the vector and is lost when members are added or removed.
    Member& member(const std::string& suffix)
    {
        for (Member& m : members)
            if (m.name.size() >= suffix.size() && m.name.compare(m.name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return m;
        throw std::runtime_error("no member " + suffix);
    }

    std::string write() const
    {
        std::string out;
        std::vector<std::uint32_t> offsets;
        for (const Member& m : members) {
            // Taken before the header is added, so it is the position the central entry must point
            // to.
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            put(out, 0x04034b50, 4);
            put(out, m.version_needed, 2);
            put(out, m.flags, 2);
            put(out, m.method, 2);
            put(out, m.modified, 4);
            put(out, m.crc, 4);
            put(out, m.compressed_size, 4);
            put(out, m.size, 4);
            put(out, static_cast<std::uint32_t>(m.name.size()), 2);
            put(out, static_cast<std::uint32_t>(m.local_extra.size()), 2);
            out += m.name + m.local_extra + m.data + m.padding_after;
        }
        std::size_t central = out.size();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            put(out, 0x02014b50, 4);
            put(out, m.made_by, 2);
            put(out, m.version_needed, 2);
            put(out, m.flags, 2);
            put(out, m.method, 2);
            put(out, m.modified, 4);
            put(out, m.crc, 4);
            put(out, m.compressed_size, 4);
            put(out, m.size, 4);
            put(out, static_cast<std::uint32_t>(m.name.size()), 2);
            put(out, static_cast<std::uint32_t>(m.central_extra.size()), 2);
            put(out, static_cast<std::uint32_t>(m.central_comment.size()), 2);
            put(out, 0, 2);
            put(out, 0, 2);
            put(out, m.external, 4);
            put(out, offsets[i], 4);
            out += m.name + m.central_extra + m.central_comment;
        }
        std::size_t central_end = out.size();
        // An override goes into both count fields, while the directory still lists every member.
        std::uint32_t count = record_count < 0 ? static_cast<std::uint32_t>(members.size())
                                               : static_cast<std::uint32_t>(record_count);
        put(out, 0x06054b50, 4);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, count, 2);
        put(out, count, 2);
        put(out, static_cast<std::uint32_t>(central_end - central), 4);
        put(out, static_cast<std::uint32_t>(central), 4);
        put(out, static_cast<std::uint32_t>(comment.size()), 2);
        return out + comment;
    }
};

}  // namespace zipmut
