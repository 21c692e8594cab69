/*
 * Fetches the PIN and login token from the browser service over its Unix socket and builds the
 * login address from a token. A fetch is one connection: send a line, read a line, check it
 * strictly, close. The caller's struct is filled only from a well-formed answer, and the local
 * buffers that carried tokens are wiped on success and failure alike.
 */
#include "web/access.hpp"

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr int kAnswerWaitMs = 1000;
constexpr char kUnreachable[] = "The browser service does not answer. Stop it and start it again.";

// True for empty text too, so callers must check the length themselves.
bool all_of(std::string_view text, const char* allowed)
{
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

// OPENSSL_cleanse, unlike a plain memset, is not optimised away when the struct is never read
// again.
void clear_web_access(WebAccess& access) { OPENSSL_cleanse(&access, sizeof access); }

bool parse_web_access(std::string_view text, WebAccess& out)
{
    // 6 + 1 + 32 makes exactly 39 characters; testing the size first keeps the index and both
    // substr calls in range.
    if (text.size() != kWebPinDigits + 1 + kWebTokenLength || text[kWebPinDigits] != ' ')
        return false;
    std::string_view pin = text.substr(0, kWebPinDigits);
    std::string_view token = text.substr(kWebPinDigits + 1);
    if (!all_of(pin, "0123456789") || !all_of(token, "0123456789abcdef"))
        return false;
    std::memcpy(out.pin, pin.data(), pin.size());
    out.pin[kWebPinDigits] = '\0';
    std::memcpy(out.token, token.data(), token.size());
    out.token[kWebTokenLength] = '\0';
    return true;
}

int fetch_web_access(const char* session_dir, std::string_view previous_token, WebAccess& out)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (join_path(address.sun_path, sizeof address.sun_path, session_dir, kWebAccessSocketName) != 0)
        return -1;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return report_error("socket: %s", std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return report_error("%s", kUnreachable);

    // The longest request, "token " with 32 digits, line feed and terminator, takes 40 of these 48
    // bytes.
    char request[16 + kWebTokenLength];
    // A previous token of the wrong length is dropped, and the request then asks as if there were
    // none.
    int length = previous_token.empty() || previous_token.size() != kWebTokenLength
                     ? std::snprintf(request, sizeof request, "token\n")
                     : std::snprintf(request, sizeof request, "token %.*s\n", static_cast<int>(previous_token.size()),
                                     previous_token.data());
    // MSG_NOSIGNAL turns a server that has hung up into a failed send instead of a SIGPIPE; a
    // partial send counts as failure.
    bool sent = ::send(fd.get(), request, static_cast<std::size_t>(length), MSG_NOSIGNAL) == length;
    OPENSSL_cleanse(request, sizeof request);

    char answer[64];
    long n = sent ? read_line(fd.get(), answer, sizeof answer, kAnswerWaitMs) : -1;
    bool parsed = n > 0 && parse_web_access(std::string_view(answer, static_cast<std::size_t>(n)), out);
    OPENSSL_cleanse(answer, sizeof answer);
    if (!parsed)
        return report_error("%s", kUnreachable);
    return 0;
}

int format_web_login_url(char* out, std::size_t size, const char* address, std::uint32_t port,
                         std::string_view token)
{
    int n = std::snprintf(out, size, "http://%s:%u%s?token=%.*s", address, port, kWebLoginPath,
                          static_cast<int>(token.size()), token.data());
    // snprintf returns the length it needed, so n equal to size already means the last character
    // was cut.
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return report_error("the browser login address does not fit");
    return 0;
}

}  // namespace qg
