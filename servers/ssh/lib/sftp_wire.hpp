#pragma once

// Byte-level reading and writing of SFTP packets: big-endian integers and
// length-prefixed strings, every read checked against the packet's end.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qg::ssh::sftp {

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool u8(std::uint8_t& value)
    {
        if (data_.size() < 1)
            return fail();
        value = static_cast<std::uint8_t>(data_[0]);
        data_.remove_prefix(1);
        return true;
    }
    bool u32(std::uint32_t& value)
    {
        if (data_.size() < 4)
            return fail();
        value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<std::uint8_t>(data_[static_cast<std::size_t>(i)]);
        data_.remove_prefix(4);
        return true;
    }
    bool u64(std::uint64_t& value)
    {
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        if (!u32(high) || !u32(low))
            return false;
        value = (static_cast<std::uint64_t>(high) << 32) | low;
        return true;
    }
    bool string(std::string_view& value)
    {
        std::uint32_t length = 0;
        if (!u32(length))
            return false;
        if (data_.size() < length)
            return fail();
        value = data_.substr(0, length);
        data_.remove_prefix(length);
        return true;
    }
    // A string used as a file name: no NUL byte inside.
    bool path(std::string& value)
    {
        std::string_view text;
        if (!string(text) || text.find('\0') != std::string_view::npos)
            return fail();
        value.assign(text);
        return true;
    }
    bool ok() const { return ok_; }

private:
    bool fail()
    {
        ok_ = false;
        return false;
    }
    std::string_view data_;
    bool ok_ = true;
};

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value)
    {
        char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
        out_.append(bytes, 4);
    }
    void u64(std::uint64_t value)
    {
        u32(static_cast<std::uint32_t>(value >> 32));
        u32(static_cast<std::uint32_t>(value));
    }
    void string(std::string_view value)
    {
        u32(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
    }
    // Starts a packet: reserves the length field, which finish() fills in.
    void begin(std::uint8_t type)
    {
        start_ = out_.size();
        u32(0);
        u8(type);
    }
    void finish() { u32_at(start_, static_cast<std::uint32_t>(out_.size() - start_ - 4)); }
    // Fills in a field reserved earlier, such as a count known only at the end.
    void u32_at(std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out_[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    }

private:
    std::string& out_;
    std::size_t start_ = 0;
};

}  // namespace qg::ssh::sftp
