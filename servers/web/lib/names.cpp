/*
 * Decides from the bytes of a path alone, without touching the storage, whether a browser may name
 * it. check_new_path first runs check_path, which wants a leading slash and valid UTF-8 and then
 * passes the names between slashes to check_name. The first failure fills message and ends the
 * check; on success message stays as it was.
 */
#include "names.hpp"

#include "messages.hpp"

#include "foundation/paths.hpp"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qg::web {

namespace {

// What FAT refuses in a name besides control characters and the slash.
constexpr std::string_view kFatRefused = "\"*:<>?\\|";
// FAT keeps 255 UTF-16 units; 255 bytes is the most every name may hold.
constexpr std::size_t kMaxName = 255;

// An empty name passes, so "/", "/a/" and "/a//b" are accepted here. Length is left to
// check_new_path.
bool check_name(std::string_view name, std::string& message)
{
    if (name == "..") {
        message = text::kDotDot;
        return false;
    }
    for (char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would count as below
        // 0x20 without the cast.
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            message = text::kControl;
            return false;
        }
        if (kFatRefused.find(c) != std::string_view::npos) {
            char line[160];
            std::snprintf(line, sizeof line, text::kFatRefused, c);
            message = line;
            return false;
        }
    }
    return true;
}

}  // namespace

bool valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length: 0xe2 >> 4 is 14, so 3 bytes. A stray
        // continuation byte gives 0.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size() || (length == 2 && lead < 0xc2))
            return false;
        // Keeps the lead's payload bits. For e2 82 ac the mask is 0x0f: 0x2, then 0x82, then
        // 0x20ac.
        std::uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2)
                return false;
            point = (point << 6) | (next & 0x3f);
        }
        // Refuses values that a shorter sequence could hold, the surrogates, and anything past
        // 0x10ffff.
        if ((length == 3 && (point < 0x800 || (point >= 0xd800 && point <= 0xdfff))) ||
            (length == 4 && (point < 0x10000 || point > 0x10ffff)))
            return false;
        i += length;
    }
    return true;
}

bool check_path(std::string_view path, std::string& message)
{
    if (path.empty() || path.front() != '/') {
        message = text::kRelativePath;
        return false;
    }
    if (!valid_utf8(path)) {
        message = text::kNotText;
        return false;
    }
    // For "/a/b" start goes 1, 3, 5 and the loop ends, as 5 is past the size of 4.
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (!check_name(path.substr(start, end - start), message))
            return false;
        start = end + 1;
    }
    return true;
}

bool check_new_path(std::string_view path, std::string& message)
{
    if (!check_path(path, message))
        return false;
    std::vector<std::string> names = path_components(path);
    if (names.empty()) {
        message = text::kExists;
        return false;
    }
    if (names.back().front() == '.') {
        message = text::kDotName;
        return false;
    }
    // This counts bytes: 100 characters of three bytes each make 300 and are refused.
    if (names.back().size() > kMaxName) {
        message = text::kNameTooLong;
        return false;
    }
    return true;
}

}  // namespace qg::web
