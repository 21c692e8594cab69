#pragma once

#include <string>
#include <string_view>

namespace qg::web {

// Appends text as a JSON string, quotes included. Text is UTF-8 (names are
// checked before they get here); control characters are escaped.
void append_json_string(std::string& out, std::string_view text);

// {"error":"TEXT"}: what every refusal answers.
std::string error_json(std::string_view text);

// The string member name of a flat JSON object such as {"pin":"123456"};
// false when text is no such object or lacks the member. Only the escapes
// \" and \\ are taken: nothing the page sends needs others.
bool json_string_member(std::string_view text, std::string_view name, std::string& out);

}  // namespace qg::web
