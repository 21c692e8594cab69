#include "channel.hpp"

#include "diag.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

// What a connection holds per channel is bounded by these, not by how fast
// the client or the reader's storage happens to be:
//
// - towards the client, one write of at most kMaxWrite is handed to libssh,
//   and only once libssh has passed everything before it to the kernel;
//   the kernel's socket buffer, not this process, keeps the link busy.
//   Output of a process is read kChunk at a time; SFTP replies are made
//   only while fewer than kReplyHighWater bytes of them wait, so they
//   never exceed that plus one reply (kMaxReadLength of data);
// - from the client, libssh's channel window lets up to 1,280,000 bytes be
//   in flight, and libssh holds what this side has not taken. SFTP
//   requests are handled straight from libssh's buffer as they arrive;
//   only requests that must wait for replies to drain are copied out, up
//   to kRequestBacklog. Input for a process goes straight into its pipe,
//   and only what the pipe cannot take yet is copied.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxWrite = 64 * 1024;
// libssh reopens the window to 1,280,000 bytes while it may still hold up
// to 640,000 not yet taken; a client that sends past that ignores the
// window, and the connection ends rather than buffer without bound.
constexpr std::uint32_t kMaxHeld = 2 * 1024 * 1024;
constexpr std::size_t kRequestBacklog = sftp::kMaxPacket + 4;
constexpr std::size_t kReplyHighWater = 64 * 1024;
constexpr std::size_t kMaxEnvironment = 32;
constexpr std::size_t kMaxTermLength = 64;

struct SignalName {
    const char* name;
    int number;
};

// The signal names of the SSH connection protocol.
constexpr SignalName kSignals[] = {
    {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
    {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
    {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

const char* signal_name(int number)
{
    for (const SignalName& entry : kSignals)
        if (entry.number == number)
            return entry.name;
    return nullptr;
}

bool acceptable_variable(const char* name)
{
    std::string_view text(name);
    if (text != "LANG" && text.rfind("LC_", 0) != 0)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '_'; });
}

Channel& self_of(void* self)
{
    return *static_cast<Channel*>(self);
}

// The peer sends signed 32-bit sizes; the terminal holds 16-bit ones.
struct winsize window_size(int width, int height, int pxwidth, int pxheight)
{
    auto field = [](int value) { return static_cast<unsigned short>(std::clamp(value, 0, 65535)); };
    struct winsize size = {};
    size.ws_col = field(width);
    size.ws_row = field(height);
    size.ws_xpixel = field(pxwidth);
    size.ws_ypixel = field(pxheight);
    return size;
}

}  // namespace

Channel::Channel(ChannelContext& context) : context_(context)
{
    channel_ = ssh_channel_new(context.session);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = on_data;
    callbacks_.channel_eof_function = on_eof;
    callbacks_.channel_close_function = on_close;
    callbacks_.channel_signal_function = on_signal;
    callbacks_.channel_pty_request_function = on_pty;
    callbacks_.channel_pty_window_change_function = on_window_change;
    callbacks_.channel_shell_request_function = on_shell;
    callbacks_.channel_exec_request_function = on_exec;
    callbacks_.channel_env_request_function = on_env;
    callbacks_.channel_subsystem_request_function = on_subsystem;
    ssh_callbacks_init(&callbacks_);
    if (channel_ != nullptr)
        ssh_set_channel_callbacks(channel_, &callbacks_);
}

Channel::~Channel()
{
    // A session whose connection went away is hung up, as a terminal
    // would be; what ignores that is ended with the connection.
    if (process_.pid > 0 && !exited_)
        ::kill(-process_.pid, SIGHUP);
    if (channel_ != nullptr) {
        ssh_remove_channel_callbacks(channel_, &callbacks_);
        ssh_channel_free(channel_);
    }
}

void Channel::signal_process(int sig) const
{
    if (process_.pid > 0)
        ::kill(-process_.pid, sig);
}

bool Channel::child_exited(pid_t pid, int status)
{
    if (pid != process_.pid || exited_)
        return false;
    exited_ = true;
    exit_status_ = status;
    return true;
}

int Channel::on_data(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* self)
{
    Channel& channel = self_of(self);
    channel.context_.touch();
    if (is_stderr)
        return static_cast<int>(length);
    if (length > kMaxHeld) {
        channel.context_.broken = true;
        return static_cast<int>(length);
    }
    return channel.accept_input(static_cast<const char*>(data), length);
}

int Channel::accept_input(const char* data, std::uint32_t length)
{
    std::uint32_t taken = 0;
    switch (kind_) {
    case Kind::none:
        break;
    case Kind::sftp:
        taken = take_requests(std::string_view(data, length));
        break;
    case Kind::process:
        if (!process_.input) {
            taken = length;  // nobody reads it any more
        } else if (input_done_ == input_.size()) {
            ssize_t written = ::write(process_.input.get(), data, length);
            if (written >= 0) {
                taken = static_cast<std::uint32_t>(written);
            } else if (errno != EAGAIN && errno != EINTR) {
                process_.input.reset();
                taken = length;
            }
        }
        break;
    }
    held_by_libssh_ = length - taken;
    return static_cast<int>(taken);
}

// SFTP requests as libssh delivers them. While libssh dispatches (nothing
// of this side is half done then) and no older request waits, they are
// handled where they lie, and a partial one is left with libssh, which
// delivers it again with the rest. Otherwise they are copied behind the
// waiting ones, while the backlog has room. Returns what was taken; the
// rest stays with libssh.
std::uint32_t Channel::take_requests(std::string_view data)
{
    if (peer_closed_)
        return static_cast<std::uint32_t>(data.size());  // nobody serves them any more
    if (context_.dispatching && requests_.empty()) {
        std::size_t used = 0;
        while (!peer_closed_ && replies_.size() < kReplyHighWater) {
            long length = sftp::complete_packet(data.substr(used));
            if (length == 0)
                break;
            if (!handle_request(data.substr(used, static_cast<std::size_t>(std::max(length, 0L))), length < 0))
                return static_cast<std::uint32_t>(data.size());
            used += static_cast<std::size_t>(length);
        }
        held_complete_ = sftp::complete_packet(data.substr(used)) != 0;
        return static_cast<std::uint32_t>(used);
    }
    if (requests_.size() >= kRequestBacklog) {
        held_complete_ = true;
        return 0;
    }
    requests_.append(data);
    if (context_.dispatching)
        serve_requests();
    return static_cast<std::uint32_t>(data.size());
}

// Handles the whole requests copied out, oldest first, while the replies
// have room.
void Channel::serve_requests()
{
    std::size_t done = 0;
    while (!peer_closed_ && replies_.size() < kReplyHighWater) {
        std::string_view waiting = std::string_view(requests_).substr(done);
        long length = sftp::complete_packet(waiting);
        if (length == 0)
            break;
        if (!handle_request(waiting.substr(0, static_cast<std::size_t>(std::max(length, 0L))), length < 0))
            return;
        done += static_cast<std::size_t>(length);
    }
    requests_.erase(0, done);
    if (requests_.empty() && requests_.capacity() > 2 * kRequestBacklog)
        std::string().swap(requests_);  // a burst of held requests is over: its memory goes back
}

// One request to the SFTP engine; false, with the channel marked for
// closing, when the client broke the protocol.
bool Channel::handle_request(std::string_view packet, bool too_large)
{
    if (too_large) {
        log_line("sftp: request too large; closing the subsystem");
        peer_closed_ = true;
        return false;
    }
    if (!sftp_->handle(packet, replies_)) {
        log_line("sftp: malformed request; closing the subsystem");
        peer_closed_ = true;
        return false;
    }
    context_.touch();
    return true;
}

// libssh reopens the client's window whenever it is read from, whatever it
// still holds; taking all it holds at once is what keeps the data in
// flight bounded by one window.
bool Channel::take_held(std::string& into)
{
    if (held_by_libssh_ == 0)
        return false;
    std::size_t old = into.size();
    into.resize(old + held_by_libssh_);
    int got = ssh_channel_read_nonblocking(channel_, into.data() + old, held_by_libssh_, 0);
    if (got <= 0) {
        into.resize(old);
        held_by_libssh_ = 0;
        return false;
    }
    into.resize(old + static_cast<std::size_t>(got));
    held_by_libssh_ -= std::min<std::uint32_t>(held_by_libssh_, static_cast<std::uint32_t>(got));
    held_complete_ = held_complete_ && held_by_libssh_ > 0;
    return true;
}

void Channel::on_eof(ssh_session, ssh_channel, void* self)
{
    self_of(self).peer_eof_ = true;
}

void Channel::on_close(ssh_session, ssh_channel, void* self)
{
    self_of(self).peer_closed_ = true;
}

void Channel::on_signal(ssh_session, ssh_channel, const char* name, void* self)
{
    Channel& channel = self_of(self);
    if (channel.process_.pid <= 0 || channel.exited_ || name == nullptr)
        return;
    for (const SignalName& entry : kSignals)
        if (std::strcmp(entry.name, name) == 0)
            ::kill(channel.process_.pid, entry.number);
}

int Channel::on_pty(ssh_session, ssh_channel, const char* term, int width, int height, int pxwidth, int pxheight,
                    void* self)
{
    Channel& channel = self_of(self);
    if (channel.kind_ != Kind::none || channel.pty_ || !channel.context_.grant.pty || term == nullptr ||
        std::strlen(term) > kMaxTermLength)
        return -1;
    channel.pty_ = true;
    channel.term_ = term;
    channel.size_ = window_size(width, height, pxwidth, pxheight);
    channel.context_.touch();
    return 0;
}

int Channel::on_window_change(ssh_session, ssh_channel, int width, int height, int pxwidth, int pxheight,
                              void* self)
{
    Channel& channel = self_of(self);
    if (!channel.pty_)
        return -1;
    channel.size_ = window_size(width, height, pxwidth, pxheight);
    if (channel.process_.output)
        ::ioctl(channel.process_.output.get(), TIOCSWINSZ, &channel.size_);
    return 0;
}

int Channel::on_shell(ssh_session, ssh_channel, void* self)
{
    return self_of(self).start("", true, nullptr);
}

int Channel::on_exec(ssh_session, ssh_channel, const char* command, void* self)
{
    return self_of(self).start(command == nullptr ? "" : command, false, command);
}

int Channel::on_env(ssh_session, ssh_channel, const char* name, const char* value, void* self)
{
    Channel& channel = self_of(self);
    if (channel.kind_ != Kind::none || name == nullptr || value == nullptr || !acceptable_variable(name) ||
        channel.environment_.size() >= kMaxEnvironment || std::strlen(value) > 256)
        return -1;
    channel.environment_.push_back(std::string(name) + "=" + value);
    return 0;
}

int Channel::on_subsystem(ssh_session, ssh_channel, const char* name, void* self)
{
    Channel& channel = self_of(self);
    if (name == nullptr || std::strcmp(name, "sftp") != 0)
        return -1;
    // A forced command wins over the subsystem; start() itself serves a
    // forced internal SFTP server.
    const auto& forced = channel.context_.grant.forced_command;
    if (forced.has_value())
        return channel.start(*forced, false, nullptr);
    return channel.start_sftp();
}

int Channel::start(const std::string& command, bool shell, const char* original)
{
    if (kind_ != Kind::none)
        return -1;
    const auto& forced = context_.grant.forced_command;
    if (forced.has_value() && *forced == "internal-sftp")
        return start_sftp();
    SessionRequest request;
    request.account = context_.account;
    request.pty = pty_;
    request.size = size_;
    request.term = term_;
    request.environment = environment_;
    request.environment.insert(request.environment.end(), context_.environment.begin(),
                               context_.environment.end());
    if (forced.has_value()) {
        request.command = *forced;
        if (original != nullptr)
            request.environment.push_back(std::string("SSH_ORIGINAL_COMMAND=") + original);
    } else if (shell) {
        request.login_shell = true;
    } else {
        request.command = command;
    }
    if (spawn_session(request, process_) != 0)
        return -1;
    kind_ = Kind::process;
    context_.touch();
    return 0;
}

int Channel::start_sftp()
{
    if (kind_ != Kind::none)
        return -1;
    kind_ = Kind::sftp;
    sftp_ = std::make_unique<sftp::Server>(context_.account->home);
    // The replies' whole bound, once, so that the buffer never grows.
    replies_.reserve(kReplyHighWater + sftp::kMaxReadLength + 64);
    context_.touch();
    return 0;
}

std::size_t Channel::send(std::string_view data, bool to_stderr)
{
    if (data.empty() || (ssh_get_status(context_.session) & SSH_WRITE_PENDING))
        return 0;
    std::uint32_t window = ssh_channel_window_size(channel_);
    std::uint32_t length = static_cast<std::uint32_t>(std::min({data.size(), kMaxWrite, std::size_t{window}}));
    if (length == 0)
        return 0;
    int written = to_stderr ? ssh_channel_write_stderr(channel_, data.data(), length)
                            : ssh_channel_write(channel_, data.data(), length);
    if (written < 0) {
        peer_closed_ = true;
        return 0;
    }
    context_.touch();
    return static_cast<std::size_t>(written);
}

void Channel::add_polls(std::vector<pollfd>& fds)
{
    poll_input_ = poll_output_ = poll_error_ = -1;
    if (kind_ != Kind::process || finished_)
        return;
    if (process_.input && (input_done_ < input_.size() || held_by_libssh_ > 0)) {
        poll_input_ = static_cast<int>(fds.size());
        fds.push_back({process_.input.get(), POLLOUT, 0});
    }
    bool can_send = ssh_channel_window_size(channel_) > 0 && !(ssh_get_status(context_.session) & SSH_WRITE_PENDING);
    if (process_.output && output_.empty() && can_send) {
        poll_output_ = static_cast<int>(fds.size());
        fds.push_back({process_.output.get(), POLLIN, 0});
    }
    if (process_.error && error_output_.empty() && can_send) {
        poll_error_ = static_cast<int>(fds.size());
        fds.push_back({process_.error.get(), POLLIN, 0});
    }
}

void Channel::service(const std::vector<pollfd>& fds)
{
    if (finished_)
        return;
    if (kind_ == Kind::process) {
        pump_input();
        pump_output(poll_output_, fds, process_.output, output_, false);
        pump_output(poll_error_, fds, process_.error, error_output_, true);
        if (!peer_closed_ && exited_ && !process_.output && !process_.error && output_.empty() &&
            error_output_.empty())
            finish_process();
    } else if (kind_ == Kind::sftp) {
        pump_sftp();
    }
    if (peer_closed_ && !finished_)
        finish();
}

void Channel::pump_input()
{
    for (;;) {
        if (!process_.input) {
            // The process stopped reading: drop what the client still
            // sends so that its window keeps opening.
            input_.clear();
            input_done_ = 0;
            if (!take_held(input_))
                break;
            continue;
        }
        if (input_done_ < input_.size()) {
            ssize_t written = ::write(process_.input.get(), input_.data() + input_done_, input_.size() - input_done_);
            if (written < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                process_.input.reset();
                continue;
            }
            input_done_ += static_cast<std::size_t>(written);
            continue;
        }
        input_.clear();
        input_done_ = 0;
        if (!take_held(input_))
            break;
    }
    // End of input reaches the process once everything before it has; a
    // terminal has no end of input, the client sends ^D itself.
    if (peer_eof_ && !pty_ && process_.input && held_by_libssh_ == 0 && input_done_ == input_.size())
        process_.input.reset();
}

void Channel::pump_output(int index, const std::vector<pollfd>& fds, qg::UniqueFd& fd, std::string& staged,
                          bool to_stderr)
{
    while (!staged.empty()) {
        std::size_t sent = send(staged, to_stderr);
        if (sent == 0)
            return;
        staged.erase(0, sent);
    }
    bool ready = index >= 0 && (fds[static_cast<std::size_t>(index)].revents & (POLLIN | POLLHUP | POLLERR));
    // Once the process has ended, what is left on its terminal is read
    // without waiting: its background jobs may hold the terminal open.
    bool draining = exited_ && pty_;
    char buffer[kChunk];
    for (int round = 0; fd && (ready || draining) && round < 4; ++round) {
        std::uint32_t window = ssh_channel_window_size(channel_);
        if (window == 0 || (ssh_get_status(context_.session) & SSH_WRITE_PENDING))
            return;
        ssize_t got = ::read(fd.get(), buffer, std::min<std::size_t>(sizeof buffer, window));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN) {
            if (draining)
                fd.reset();
            return;
        }
        if (got <= 0) {  // end of output; EIO on a terminal whose last user left
            fd.reset();
            return;
        }
        std::string_view data(buffer, static_cast<std::size_t>(got));
        std::size_t sent = send(data, to_stderr);
        if (sent < data.size()) {
            staged.assign(data.substr(sent));
            return;
        }
    }
}

void Channel::pump_sftp()
{
    // Sends, then handles requests while the replies have room, for as long
    // as either goes forward. What stops it is a send that cannot go through
    // (the socket or the client's window, which wake the connection's loop)
    // with no request to handle.
    for (bool progress = true; progress && !peer_closed_;) {
        // What is sent goes before anything is added, so that the replies
        // stay within the capacity reserved for them.
        std::size_t sent = send(replies_, false);
        replies_.erase(0, sent);
        progress = sent > 0;
        if (replies_.size() >= kReplyHighWater)
            continue;
        std::size_t before = replies_.size();
        serve_requests();
        // Every request gets a reply. Held requests are fetched only when
        // there is a whole one among them: a partial one is completed by
        // the client's next data, which libssh delivers anew.
        if (replies_.size() != before)
            progress = true;
        else if (requests_.size() < kRequestBacklog && (held_complete_ || peer_eof_) && take_held(requests_))
            progress = true;
    }
    if (peer_closed_)
        return;
    if (peer_eof_ && held_by_libssh_ == 0 && requests_.empty() && replies_.empty()) {
        ssh_channel_send_eof(channel_);
        ssh_channel_request_send_exit_status(channel_, 0);
        ssh_channel_close(channel_);
        finished_ = true;
    }
}

void Channel::finish_process()
{
    ssh_channel_send_eof(channel_);
    if (WIFEXITED(exit_status_)) {
        ssh_channel_request_send_exit_status(channel_, WEXITSTATUS(exit_status_));
    } else if (WIFSIGNALED(exit_status_)) {
        int sig = WTERMSIG(exit_status_);
        if (const char* name = signal_name(sig))
            ssh_channel_request_send_exit_signal(channel_, name, WCOREDUMP(exit_status_) ? 1 : 0, "", "");
        else
            ssh_channel_request_send_exit_status(channel_, 128 + sig);
    }
    ssh_channel_close(channel_);
    finished_ = true;
}

void Channel::finish()
{
    if (process_.pid > 0 && !exited_)
        ::kill(-process_.pid, SIGHUP);
    process_.input.reset();
    process_.output.reset();
    process_.error.reset();
    sftp_.reset();
    ssh_channel_close(channel_);
    finished_ = true;
}

}  // namespace qg::ssh
