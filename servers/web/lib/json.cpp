#include "json.hpp"

#include <cstdio>
#include <openssl/crypto.h>

namespace qg::web {

namespace {

void skip_space(std::string_view text, std::size_t& at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
}

bool read_string(std::string_view text, std::size_t& at, std::string& out)
{
    out.clear();
    if (at >= text.size() || text[at] != '"')
        return false;
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
        if (c == '\\') {
            if (++at >= text.size() || (text[at] != '"' && text[at] != '\\'))
                return false;
            c = text[at];
        }
        out += c;
    }
    return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string error_json(std::string_view text)
{
    std::string out = "{\"error\":";
    append_json_string(out, text);
    out += '}';
    return out;
}

bool json_string_member(std::string_view text, std::string_view name, std::string& out)
{
    std::size_t at = 0;
    skip_space(text, at);
    if (at >= text.size() || text[at++] != '{')
        return false;
    bool found = false;
    std::string key, value;
    // The value may be a PIN: it leaves no copy behind.
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{value};
    for (;;) {
        skip_space(text, at);
        if (!read_string(text, at, key))
            return false;
        skip_space(text, at);
        if (at >= text.size() || text[at++] != ':')
            return false;
        skip_space(text, at);
        if (!read_string(text, at, value))
            return false;
        if (key == name) {
            out = value;
            found = true;
        }
        skip_space(text, at);
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (at >= text.size() || text[at++] != '}')
            return false;
        skip_space(text, at);
        return found && at == text.size();
    }
}

}  // namespace qg::web
