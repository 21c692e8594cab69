#pragma once

#include <string>
#include <string_view>

namespace qg::web {

// 413 "Content Too Large": libmicrohttpd's name for it changed over its
// releases.
inline constexpr unsigned kStatusTooLarge = 413;

// What a request is answered with, before it becomes a response: a status
// and a JSON body.
struct Reply {
    unsigned status = 200;
    std::string body = "{}";
    unsigned retry_after = 0;  // seconds for Retry-After; 0: none
};

// {"error":"TEXT"} with status.
Reply refusal(unsigned status, std::string_view text);
// A refusal for the system's errno value error of an operation, in the
// owner's words where one fits ("There is no such file or folder").
Reply refusal_for(int error);

}  // namespace qg::web
