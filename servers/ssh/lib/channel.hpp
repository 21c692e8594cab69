#pragma once

#include "account.hpp"
#include "authorized_keys.hpp"
#include "session_process.hpp"
#include "sftp_server.hpp"

#include <ctime>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace qg::ssh {

// What the channels of one logged-in connection share.
struct ChannelContext {
    ssh_session session = nullptr;
    const Account* account = nullptr;
    KeyGrant grant;
    std::vector<std::string> environment;  // SSH_CONNECTION, SSH_CLIENT
    std::time_t last_activity = 0;
    bool broken = false;                   // the client broke the protocol: end the connection
    // libssh is handling what arrived, called from the top of the
    // connection's loop: callbacks may do work, as nothing of this side is
    // half done. Outside it libssh calls back from inside writes and
    // closes, where they may only record.
    bool dispatching = false;

    void touch() { last_activity = std::time(nullptr); }
};

// One session channel: a command, a shell (with or without a terminal) or
// the SFTP subsystem. libssh's callbacks only record what arrived and move
// bytes; all other work happens in service(), called from the connection's
// loop, because libssh may call back from inside any of its own calls.
class Channel {
public:
    explicit Channel(ChannelContext& context);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    ssh_channel handle() const { return channel_; }
    // Adds the descriptors this channel waits on, with the events it can
    // take now.
    void add_polls(std::vector<pollfd>& fds);
    // Moves data and advances the channel after a poll.
    void service(const std::vector<pollfd>& fds);
    // True when pid was this channel's process.
    bool child_exited(pid_t pid, int status);
    // Ends the channel's process group with sig.
    void signal_process(int sig) const;
    bool finished() const { return finished_; }

private:
    enum class Kind { none, process, sftp };

    static int on_data(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* self);
    static void on_eof(ssh_session, ssh_channel, void* self);
    static void on_close(ssh_session, ssh_channel, void* self);
    static void on_signal(ssh_session, ssh_channel, const char* name, void* self);
    static int on_pty(ssh_session, ssh_channel, const char* term, int width, int height, int pxwidth,
                      int pxheight, void* self);
    static int on_window_change(ssh_session, ssh_channel, int width, int height, int pxwidth, int pxheight,
                                void* self);
    static int on_shell(ssh_session, ssh_channel, void* self);
    static int on_exec(ssh_session, ssh_channel, const char* command, void* self);
    static int on_env(ssh_session, ssh_channel, const char* name, const char* value, void* self);
    static int on_subsystem(ssh_session, ssh_channel, const char* name, void* self);

    int start(const std::string& command, bool shell, const char* original);
    int start_sftp();
    int accept_input(const char* data, std::uint32_t length);
    std::uint32_t take_requests(std::string_view data);
    void serve_requests();
    bool handle_request(std::string_view packet, bool too_large);
    bool take_held(std::string& into);

    std::size_t send(std::string_view data, bool to_stderr);
    void pump_input();
    void pump_output(int index, const std::vector<pollfd>& fds, qg::UniqueFd& fd, std::string& staged,
                     bool to_stderr);
    void pump_sftp();
    void finish_process();
    void finish();

    ChannelContext& context_;
    ssh_channel channel_ = nullptr;
    struct ssh_channel_callbacks_struct callbacks_ = {};
    Kind kind_ = Kind::none;
    bool finished_ = false;
    bool peer_eof_ = false;
    bool peer_closed_ = false;

    // Bytes from the client that libssh still holds: the flow control.
    std::uint32_t held_by_libssh_ = 0;
    // Among them a whole SFTP request, or they are not known.
    bool held_complete_ = false;

    // Terminal request, kept until the shell or command starts.
    bool pty_ = false;
    struct winsize size_ = {};
    std::string term_;
    std::vector<std::string> environment_;

    SessionProcess process_;
    bool exited_ = false;
    int exit_status_ = 0;
    std::string input_;        // pulled from libssh, not yet taken by the process
    std::size_t input_done_ = 0;
    std::string output_;       // read from the process, not yet taken by the channel
    std::string error_output_;
    int poll_input_ = -1;
    int poll_output_ = -1;
    int poll_error_ = -1;

    std::unique_ptr<sftp::Server> sftp_;
    std::string requests_;     // SFTP bytes copied out of libssh, not yet handled
    std::string replies_;      // SFTP replies not yet taken by the channel
};

}  // namespace qg::ssh
