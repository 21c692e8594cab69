#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qg {

// Copies text into a fixed field of a record; false when it does not fit
// (with its terminator), and the field is then left alone.
template <std::size_t N>
bool store(char (&field)[N], std::string_view text)
{
    if (text.size() >= N)
        return false;
    if (!text.empty())  // an empty view may have no data at all
        std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

}  // namespace qg
