#pragma once

// How the owner of a running browser service (serve, the application)
// learns what lets a browser in: the service's six-digit PIN and a
// one-time login token. Only the web server knows them: it mints them in
// memory and hands them out on a stream socket in the session folder,
// which only the session's account can reach. They never touch a disk.
//
// A request is one line, "token\n" or "token OLD\n"; the answer is one line,
// "PIN TOKEN\n". Without OLD, or when OLD has been used or has died, the
// server mints a new token; while OLD is still unused it is the answer
// again, so that a screen showing it need not redraw.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qg {

inline constexpr char kWebAccessSocketName[] = "web-access.sock";

inline constexpr std::size_t kWebPinDigits = 6;
// 128 random bits in lower-case hex.
inline constexpr std::size_t kWebTokenLength = 32;

struct WebAccess {
    char pin[kWebPinDigits + 1];
    char token[kWebTokenLength + 1];
};

// Wipes the PIN and token.
void clear_web_access(WebAccess& access);

// Asks the server whose session folder is session_dir; previous_token is
// "" or the token shown until now. Waits at most about a second. -1 after a
// report.
int fetch_web_access(const char* session_dir, std::string_view previous_token, WebAccess& out);

// True when text is a well-formed answer line without its line feed:
// six digits, a space, 32 lower-case hex digits.
bool parse_web_access(std::string_view text, WebAccess& out);

// The path a browser opens to exchange a token for a session.
inline constexpr char kWebLoginPath[] = "/login";

// "http://ADDRESS:PORT/login?token=TOKEN": what the QR code carries and
// serve prints. 0, or -1 after a report when it does not fit.
int format_web_login_url(char* out, std::size_t size, const char* address, std::uint32_t port,
                         std::string_view token);

}  // namespace qg
