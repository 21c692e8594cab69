#include "foundation/fat_names.hpp"

#include <algorithm>
#include <cstddef>

namespace qg {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper(x) == upper(y);
           });
}

bool short_name_char(char c)
{
    if (c >= 'a' && c <= 'z')
        c = upper(c);
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("$%'-_@~`!(){}^#&").find(c) != std::string_view::npos;
}

// A name FAT stores as it is, without a long name and so without an alias.
bool fits_short_form(std::string_view name)
{
    std::size_t dot = name.find('.');
    std::string_view main = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    return !main.empty() && main.size() <= 8 && ext.size() <= 3 && ext.find('.') == std::string_view::npos &&
           std::all_of(main.begin(), main.end(), short_name_char) &&
           std::all_of(ext.begin(), ext.end(), short_name_char);
}

// The first characters of the short name FAT derives from a long one: upper
// case, spaces and dots dropped, characters a short name cannot hold
// replaced. Only two are ever certain: with many similar names the driver
// keeps two and fills the rest with a hash ("QU1A2B~1").
std::string_view alias_head(std::string_view stored, char (&out)[2])
{
    std::size_t length = 0;
    std::size_t last_dot = stored.find_last_of('.');
    std::string_view main = last_dot == std::string_view::npos || last_dot == 0 ? stored : stored.substr(0, last_dot);
    for (char c : main) {
        if (length == sizeof out)
            break;
        if (c == ' ' || c == '.')
            continue;
        out[length++] = short_name_char(c) ? upper(c) : '_';
    }
    return {out, length};
}

// "PREFIX~DIGITS" with an optional extension, as FAT writes aliases.
bool alias_of_head(std::string_view typed, std::string_view head)
{
    std::size_t dot = typed.find('.');
    std::string_view main = typed.substr(0, dot);
    std::size_t tilde = main.find('~');
    if (main.size() > 8 || tilde == 0 || tilde == std::string_view::npos || tilde + 1 == main.size())
        return false;
    std::string_view digits = main.substr(tilde + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::string_view prefix = main.substr(0, std::min(tilde, head.size()));
    return same_ignoring_case(prefix, head.substr(0, prefix.size()));
}

}  // namespace

bool fat_may_name(std::string_view typed, std::string_view stored)
{
    if (same_ignoring_case(typed, stored))
        return true;
    char head[2];
    return !fits_short_form(stored) && alias_of_head(typed, alias_head(stored, head));
}

bool fat_may_name_prefixed(std::string_view typed, std::string_view prefix)
{
    if (typed.size() > prefix.size() && same_ignoring_case(typed.substr(0, prefix.size()), prefix))
        return true;
    // A name longer than the prefix may have any alias that starts like it.
    char head[2];
    return alias_of_head(typed, alias_head(prefix, head));
}

}  // namespace qg
