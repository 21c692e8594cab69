/*
 * Turns the text of a driver script into a list of commands, checking their form only: the command
 * word, how many numbers follow and whether text may come after them. Each line is split at single
 * spaces, matched against one table, and what is left of it is unescaped into the command's text.
 * Parsing stops at the first bad line. Commands are appended to the caller's vector, so those from
 * earlier lines stay there after a failure.
 */
#include "script.hpp"

#include <array>
#include <charconv>

namespace inkemu {

namespace {

// What may follow the numbers: nothing, text that may be left out, or text that must be there.
enum class Rest { none, optional_text, text };

struct Syntax {
    std::string_view word;
    CommandKind kind;
    int min_numbers;
    int max_numbers;
    Rest rest;
};

constexpr std::array<Syntax, 20> kSyntax = {{
    {"init", CommandKind::init, 0, 0, Rest::none},
    {"show", CommandKind::show, 0, 0, Rest::none},
    {"hide", CommandKind::hide, 0, 0, Rest::none},
    {"foreground", CommandKind::foreground, 0, 0, Rest::none},
    {"background", CommandKind::background, 0, 0, Rest::none},
    {"orientation", CommandKind::orientation, 2, 2, Rest::none},
    {"tap", CommandKind::tap, 2, 2, Rest::none},
    {"click", CommandKind::click, 2, 2, Rest::none},
    {"key", CommandKind::key, 1, 1, Rest::none},
    {"event", CommandKind::event, 1, 3, Rest::none},
    {"type", CommandKind::type, 0, 0, Rest::optional_text},
    {"cancel-keyboard", CommandKind::cancel_keyboard, 0, 0, Rest::none},
    {"press", CommandKind::press, 1, 1, Rest::none},
    {"cancel-progress", CommandKind::cancel_progress, 0, 0, Rest::none},
    {"wait", CommandKind::wait, 1, 1, Rest::none},
    {"wait-text", CommandKind::wait_text, 1, 1, Rest::text},
    {"wait-file", CommandKind::wait_file, 1, 1, Rest::text},
    {"screenshot", CommandKind::screenshot, 0, 0, Rest::text},
    {"window-screenshot", CommandKind::window_screenshot, 0, 0, Rest::text},
    {"exit", CommandKind::exit, 0, 0, Rest::none},
}};

// Returns -1 for anything but a hex digit, so unescape can test a digit by its sign.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Fails on a backslash at the very end, an unknown letter after one, or fewer than two hex digits;
// out then holds what was decoded before that point. "\x41" becomes 4 * 16 + 1 = 65, the letter A.
bool unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            out += static_cast<char>(high * 16 + low);
            // Moves from the x to the second digit; the loop's own step then passes it.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Takes the next space-separated word off the front of text.
std::string_view next_word(std::string_view& text)
{
    std::size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    // Drops exactly one space, so further spaces stay at the front of a TEXT or FILE. The npos
    // case is separate because npos + 1 wraps to 0 and would hand back the same word again.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    return word;
}

}  // namespace

bool parse_script(std::string_view content, std::vector<Command>& commands, std::string& error)
{
    int number = 0;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        // Counted before blank lines and comments are skipped, so that messages give the line's
        // real place in the script.
        ++number;
        // Scripts with CR LF line ends would otherwise carry the CR into the last word or the
        // text.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        auto fail = [&](const std::string& reason) {
            error = "line " + std::to_string(number) + ": " + reason + ": " + std::string(line);
            return false;
        };
        std::string_view rest = line.substr(first);
        std::string_view word = next_word(rest);
        const Syntax* syntax = nullptr;
        for (const Syntax& s : kSyntax)
            if (s.word == word)
                syntax = &s;
        if (syntax == nullptr)
            return fail("unknown command");
        Command command{syntax->kind, {}, {}, number, std::string(line)};
        // Optional numbers are taken while words remain: "event 25 7" yields 25 and 7. A fourth
        // number after "event" stays in rest and is refused below as unexpected words.
        while (static_cast<int>(command.numbers.size()) < syntax->max_numbers && !rest.empty()) {
            if (static_cast<int>(command.numbers.size()) >= syntax->min_numbers && syntax->rest != Rest::none)
                break;
            std::string_view digits = next_word(rest);
            int value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The whole word must be used up, so "12px" fails, as do a value too big for int and
            // the empty word that a doubled space leaves.
            if (ec != std::errc() || ptr != digits.data() + digits.size())
                return fail("not a number: \"" + std::string(digits) + "\"");
            command.numbers.push_back(value);
        }
        if (static_cast<int>(command.numbers.size()) < syntax->min_numbers)
            return fail("missing number");
        if (syntax->rest == Rest::none && !rest.empty())
            return fail("unexpected words");
        if (syntax->rest == Rest::text && rest.empty())
            return fail("missing text");
        if (!unescape(rest, command.text))
            return fail("bad escape");
        commands.push_back(std::move(command));
    }
    return true;
}

}  // namespace inkemu
