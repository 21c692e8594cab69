#pragma once

#include <string>
#include <string_view>

namespace qg::ftp {

// The control connection: command lines in, replies out.
class Control {
public:
    Control(int fd, unsigned idle_seconds) : fd_(fd), idle_seconds_(idle_seconds) {}

    enum class Read { line, closed, timeout };
    // Next command line without its line end and telnet sequences. A line
    // over the limit is answered with one error reply and skipped.
    Read read_line(std::string& line);

    // Takes in whatever the client sent meanwhile (during a transfer) and
    // removes a waiting ABOR; true when one was there.
    bool take_abort();

    void reply(int code, std::string_view text);
    // "CODE-first", the lines as they are, "CODE last".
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
    bool discarding_ = false;  // inside a line already known to be too long
    bool broken_ = false;
};

// Commands and keywords in ASCII upper case; other bytes stay as they are.
std::string upper_ascii(std::string_view text);

// A poll() timeout from an idle limit in seconds, where 0 means never.
constexpr int idle_timeout_ms(unsigned seconds)
{
    return seconds == 0 ? -1 : static_cast<int>(seconds) * 1000;
}

// The command word in upper case and its argument.
void split_command(std::string_view line, std::string& word, std::string& argument);

}  // namespace qg::ftp
