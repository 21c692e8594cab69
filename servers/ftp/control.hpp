#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qg::ftp {

// The control connection: command lines in, replies out.
class Control {
public:
    Control(int fd, unsigned idle_seconds) : fd_(fd), idle_seconds_(idle_seconds) {}

    using Clock = std::chrono::steady_clock;

    enum class Read { line, closed, timeout };
    // Next command line without its line end and telnet sequences. A line
    // over the limit is answered with one error reply and skipped. The idle
    // limit counts from the call, so a line trickled in byte by byte gains
    // no time, and a login deadline, while one is set, ends the wait too.
    Read read_line(std::string& line);
    void set_login_deadline(std::optional<Clock::time_point> deadline) { login_deadline_ = deadline; }

    // Takes in whatever the client sent meanwhile (during a transfer) and
    // removes a waiting ABOR; true when one was there.
    bool take_abort();

    // A line feed inside a text (from a path name) goes out as NUL, as RFC
    // 959 asks, so that it cannot end the reply early.
    void reply(int code, std::string_view text);
    // "CODE-first", the lines of body (each ending in "\r\n" or "\n"), "CODE
    // last". A bare line feed inside a CRLF-ended line goes out as NUL.
    void reply_lines(int code, std::string_view first, const std::string& body, std::string_view last);

    int fd() const { return fd_; }
    // Bytes received after the last line handed out (passed on when a
    // session moves into its post-login process).
    std::string& pending() { return pending_; }
    bool broken() const { return broken_; }

private:
    enum class Next { none, line, too_long };
    bool fill(int timeout_ms);
    Next next_line(std::string& line);
    void send_all(std::string_view bytes);

    int fd_;
    unsigned idle_seconds_;
    std::string pending_;
    std::optional<Clock::time_point> login_deadline_;
    bool discarding_ = false;  // inside a line already known to be too long
    bool broken_ = false;
};

// Commands and keywords in ASCII upper case; other bytes stay as they are.
std::string upper_ascii(std::string_view text);

// A path name as it travels on the control connection: line feeds as NUL.
std::string on_control(std::string_view text);

// A poll() timeout from an idle limit in seconds, where 0 means never.
constexpr int idle_timeout_ms(unsigned seconds)
{
    return seconds == 0 ? -1 : static_cast<int>(seconds) * 1000;
}

// The command word in upper case and its argument.
void split_command(std::string_view line, std::string& word, std::string& argument);

}  // namespace qg::ftp
