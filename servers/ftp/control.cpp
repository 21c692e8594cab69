#include "control.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace qg::ftp {

namespace {

// Long enough for any path a client may send (4096 bytes) and its command.
constexpr std::size_t kMaxLine = 8192;
constexpr unsigned char kIac = 255;

// Telnet commands may be mixed into the stream (ABOR comes with IP and DM);
// IAC IAC stands for one 255 byte.
std::string strip_telnet(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c != kIac) {
            out += static_cast<char>(c);
            continue;
        }
        if (i + 1 >= raw.size())
            break;
        unsigned char command = static_cast<unsigned char>(raw[i + 1]);
        if (command == kIac) {
            out += static_cast<char>(kIac);
            ++i;
        } else if (command >= 251 && command <= 254) {
            i += 2;  // WILL, WONT, DO, DONT carry an option byte
        } else {
            ++i;
        }
    }
    // A lone data mark left by urgent data at the start of the line.
    while (!out.empty() && static_cast<unsigned char>(out.front()) == 242)
        out.erase(0, 1);
    return out;
}

}  // namespace

std::string on_control(std::string_view text)
{
    std::string out(text);
    std::replace(out.begin(), out.end(), '\n', '\0');
    return out;
}

std::string upper_ascii(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return upper;
}

void split_command(std::string_view line, std::string& word, std::string& argument)
{
    std::size_t space = line.find(' ');
    word = upper_ascii(line.substr(0, space));
    argument.assign(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
}

bool Control::fill(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    char buffer[4096];
    ssize_t got;
    do
        got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got == 0 || (got < 0 && errno != EAGAIN)) {
        broken_ = true;
        return false;
    }
    if (got > 0)
        pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

Control::Next Control::next_line(std::string& line)
{
    std::size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        // Nothing of a line that can never be served is kept; whether it
        // came in one piece or many, it is answered once its end arrives.
        // One byte more may still be the '\r' of a line at the limit.
        if (pending_.size() > kMaxLine + 1) {
            pending_.clear();
            discarding_ = true;
        }
        return Next::none;
    }
    std::string_view raw(pending_.data(), end);
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    bool too_long = std::exchange(discarding_, false) || raw.size() > kMaxLine;
    if (!too_long)
        line = strip_telnet(raw);
    pending_.erase(0, end + 1);
    return too_long ? Next::too_long : Next::line;
}

Control::Read Control::read_line(std::string& line)
{
    std::optional<Clock::time_point> deadline = login_deadline_;
    if (idle_seconds_ != 0) {
        Clock::time_point idle_end = Clock::now() + std::chrono::seconds(idle_seconds_);
        deadline = deadline ? std::min(*deadline, idle_end) : idle_end;
    }
    for (;;) {
        Next next = next_line(line);
        if (next == Next::line)
            return Read::line;
        if (next == Next::too_long) {
            reply(500, "Command line too long.");
            continue;
        }
        if (broken_)
            return Read::closed;
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return Read::timeout;
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        if (!fill(wait_ms))
            return broken_ ? Read::closed : Read::timeout;
    }
}

bool Control::take_abort()
{
    if (pending_.size() < 2 * kMaxLine)
        fill(0);
    std::size_t start = 0;
    while (start < pending_.size()) {
        std::size_t end = pending_.find('\n', start);
        if (end == std::string::npos)
            return false;
        std::string_view raw(pending_.data() + start, end - start);
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        std::string word, argument;
        split_command(strip_telnet(raw), word, argument);
        if (word == "ABOR") {
            pending_.erase(start, end + 1 - start);
            return true;
        }
        start = end + 1;
    }
    return false;
}

void Control::send_all(std::string_view bytes)
{
    while (!bytes.empty() && !broken_) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, idle_timeout_ms(idle_seconds_)) > 0)
                continue;
        }
        broken_ = true;
    }
}

void Control::reply(int code, std::string_view text)
{
    std::string line = std::to_string(code);
    line += ' ';
    line += on_control(text);
    line += "\r\n";
    send_all(line);
}

void Control::reply_lines(int code, std::string_view first, const std::string& body, std::string_view last)
{
    std::string text = std::to_string(code);
    text += '-';
    text += on_control(first);
    text += "\r\n";
    // Lines end in CRLF when the body has any; then a lone LF is part of a
    // name.
    std::string_view end_of_row = body.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find(end_of_row, start);
        if (end == std::string::npos)
            end = body.size();
        std::string_view row(body.data() + start, end - start);
        // A body line must never look like the closing line.
        if (row.size() >= 3 && row.substr(0, 3) == std::to_string(code))
            text += ' ';
        text += on_control(row);
        text += "\r\n";
        start = end + end_of_row.size();
    }
    text += std::to_string(code);
    text += ' ';
    text += on_control(last);
    text += "\r\n";
    send_all(text);
}

}  // namespace qg::ftp
