/*
 * Carries FTP data transfers: listings and downloads go out, uploads come in, each over its own
 * passive data connection. open_passive leaves a listening socket in session.passive, and the next
 * transfer takes it through accept_data, so PASV or EPSV has to come before each one. A transfer
 * then replies 150, moves its bytes, closes the data socket and lets finish turn the Outcome into
 * the closing reply. The control connection is looked at between steps of the copying, so that
 * ABOR can end a transfer early. A REST offset in session.restart is used up by the next download
 * or upload, whether that succeeds or not.
 */
#include "session.hpp"

#include "change_sender.hpp"

#include "foundation/files.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::ftp {

namespace {

// A client has this long to connect to the passive port it was given.
constexpr int kAcceptSeconds = 60;
// Upper limit for one sendfile call, 4 MiB. ABOR is looked for after each call, so a larger value
// means fewer checks.
constexpr std::size_t kSendChunk = 4u << 20;
constexpr std::size_t kReceiveBuffer = 256u << 10;
// File bytes read per round. The converted text can reach twice this size, 128 KiB, when the block
// is nothing but line feeds.
constexpr std::size_t kAsciiChunk = 64u << 10;

// How a transfer, or one wait within it, ended. From wait_data, done only means that the socket is
// ready. local_file covers reading and writing alike; finish picks the wording by direction.
enum class Outcome { done, aborted, network, local_file, stalled };

// The idle limit as a poll timeout: 300 seconds give 300000, and 0 gives -1, which poll takes as
// no limit.
int stall_ms(const Session& session)
{
    return idle_timeout_ms(session.server.config.idle_session_timeout);
}

// Waits until the data socket is ready for events, watching the control
// connection for ABOR meanwhile. A data connection without progress for
// the idle timeout ends the wait: a stalled client cannot hold a session.
Outcome wait_data(Session& session, int data, short events)
{
    for (;;) {
        pollfd fds[2] = {{data, events, 0}, {session.control.fd(), POLLIN, 0}};
        nfds_t count = session.control.broken() ? 1 : 2;
        int ready = ::poll(fds, count, stall_ms(session));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return Outcome::stalled;
        if (ready < 0)
            return Outcome::network;
        // Looked at before the data socket, so an ABOR wins even when both are ready. Input
        // without an ABOR does not end the wait.
        if (count == 2 && fds[1].revents != 0 && session.control.take_abort())
            return Outcome::aborted;
        if (session.control.broken())
            return Outcome::network;
        // Errors and hang-ups count as ready too: poll reports them unasked, and the caller's next
        // send or sendfile then fails with the actual error.
        if (fds[0].revents != 0)
            return Outcome::done;
    }
}

// Sends all of bytes or tells why not. An empty text, such as the listing of an empty directory,
// is done at once without a send.
Outcome send_bytes(Session& session, int data, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = ::send(data, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // send may take only a part; the rest goes out in the next round.
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
        } else if (sent < 0 && errno == EAGAIN) {
            // accept_data made the socket non-blocking, so a full send buffer shows up as EAGAIN
            // and the waiting happens where ABOR and the idle limit are watched.
            Outcome waited = wait_data(session, data, POLLOUT);
            if (waited != Outcome::done)
                return waited;
        } else {
            return Outcome::network;
        }
    }
    return Outcome::done;
}

Outcome send_binary(Session& session, int data, int file, off_t offset, unsigned long long& total)
{
    for (;;) {
        // sendfile moves offset forward itself and leaves the file's own position alone, so each
        // round continues where the last one stopped.
        ssize_t sent = ::sendfile(data, file, &offset, kSendChunk);
        if (sent > 0) {
            total += static_cast<unsigned long long>(sent);
            // A client that reads fast enough may never cause EAGAIN, and wait_data would then
            // never run; this check keeps ABOR working in that case.
            if (session.control.take_abort())
                return Outcome::aborted;
            continue;
        }
        // End of the file. A restart offset at or past the end lands here in the first round, a
        // complete transfer of 0 bytes.
        if (sent == 0)
            return Outcome::done;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            Outcome waited = wait_data(session, data, POLLOUT);
            if (waited != Outcome::done)
                return waited;
            continue;
        }
        // EIO comes from reading the file; other errors are put down to the connection.
        return errno == EIO ? Outcome::local_file : Outcome::network;
    }
}

// offset counts bytes in the file, total counts bytes sent: "a\nb" moves offset by 3 and total by
// 4. A block enters total only once it has gone out whole, so a failed transfer may log fewer
// bytes than were sent.
Outcome send_ascii(Session& session, int data, int file, off_t offset, unsigned long long& total)
{
    auto buffer = std::make_unique<char[]>(kAsciiChunk);
    std::string converted;
    for (;;) {
        ssize_t got = ::pread(file, buffer.get(), kAsciiChunk, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Outcome::local_file;
        if (got == 0)
            return Outcome::done;
        offset += got;
        converted.clear();
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n')
                converted += '\r';
            converted += buffer[i];
        }
        Outcome result = send_bytes(session, data, converted);
        if (result != Outcome::done)
            return result;
        total += converted.size();
        if (session.control.take_abort())
            return Outcome::aborted;
    }
}

// Uploads read whole buffers in blocking calls: far fewer wake-ups than
// polling a non-blocking socket. The receive timeout bounds a stall; ABOR
// is looked for between buffers.
Outcome receive(Session& session, int data, int file, unsigned long long& total)
{
    // accept_data hands over a non-blocking socket. It has to block here, or recv would return
    // EAGAIN at once and be taken for a stall.
    int flags = ::fcntl(data, F_GETFL);
    unsigned seconds = session.server.config.idle_session_timeout;
    struct timeval stall = {static_cast<time_t>(seconds), 0};
    if (flags < 0 || ::fcntl(data, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        (seconds != 0 && ::setsockopt(data, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall) != 0))
        return Outcome::network;
    auto buffer = std::make_unique<char[]>(kReceiveBuffer);
    bool held_cr = false;  // ASCII: a CR at the end of the last block
    for (;;) {
        ssize_t got = ::recv(data, buffer.get(), kReceiveBuffer, 0);
        if (got > 0) {
            // Counts what arrived on the network, before any ASCII conversion and before the
            // write.
            total += static_cast<unsigned long long>(got);
            std::size_t length = static_cast<std::size_t>(got);
            if (session.ascii) {
                // CR LF becomes LF; any other CR stays.
                std::size_t out = 0;
                for (std::size_t i = 0; i < length; ++i) {
                    char c = buffer[i];
                    if (held_cr && c != '\n')
                        buffer[out++] = '\r';
                    held_cr = c == '\r';
                    if (!held_cr)
                        buffer[out++] = c;
                }
                length = out;
            }
            if (!write_all(file, buffer.get(), length))
                return Outcome::local_file;
            if (session.control.take_abort())
                return Outcome::aborted;
            continue;
        }
        if (got == 0) {
            if (held_cr && !write_all(file, "\r", 1))
                return Outcome::local_file;
            return Outcome::done;
        }
        if (errno == EINTR)
            continue;
        // On a blocking socket EAGAIN means that SO_RCVTIMEO ran out. With an idle limit of 0 no
        // such timeout is set.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::stalled : Outcome::network;
    }
}

// Ports are left out, since a client's data connection comes from a different port than its
// control connection.
bool same_address(const sockaddr_in& a, const sockaddr_in& b) { return a.sin_addr.s_addr == b.sin_addr.s_addr; }

// The data connection of a passive transfer. Only the control
// connection's peer may take it: anyone else who races for the port is
// turned away and the wait goes on.
int accept_data(Session& session, UniqueFd& out)
{
    if (!session.passive) {
        session.control.reply(425, "Use PASV or EPSV first.");
        return -1;
    }
    // Taken out of the session, so the listener closes on return whatever the result: one PASV or
    // EPSV serves one transfer.
    UniqueFd listener = std::move(session.passive);
    // Set once, before the loop, so strangers cannot prolong the wait: after one is refused at 20
    // seconds, 40 remain.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAcceptSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{listener.get(), POLLIN, 0};
        // With no time left poll is not called at all, because a negative timeout would make it
        // wait forever.
        int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        UniqueFd data(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!data)
            continue;
        if (length != sizeof from || from.sin_family != AF_INET || !same_address(from, session.peer)) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            log_line("refused a data connection from %s", text);
            continue;
        }
        int one = 1;
        ::setsockopt(data.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        out = std::move(data);
        return 0;
    }
    session.control.reply(425, "Failed to establish connection.");
    return -1;
}

void log_transfer(const Session& session, const char* what, const std::string& path, unsigned long long bytes,
                  std::chrono::steady_clock::time_point start, Outcome outcome)
{
    if (!session.server.config.xferlog_enable)
        return;
    // 2097152 bytes in 2 seconds log as 1024.00 Kbyte/sec; the test for 0 avoids a division by
    // zero.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log_line("%s %s: \"%s\", %llu bytes, %.2f Kbyte/sec", outcome == Outcome::done ? "OK" : "FAIL", what,
             path.c_str(), bytes, seconds > 0 ? static_cast<double>(bytes) / 1024.0 / seconds : 0.0);
}

// The closing reply of a transfer; a stall also ends the session.
void finish(Session& session, Outcome outcome, bool sending, const char* done_text)
{
    switch (outcome) {
    case Outcome::done:
        session.control.reply(226, done_text);
        break;
    // Two replies, because two commands are open: 426 ends the transfer and 226 answers the ABOR,
    // which take_abort has already removed from the input.
    case Outcome::aborted:
        session.control.reply(426, "Transfer aborted.");
        session.control.reply(226, "ABOR successful.");
        break;
    case Outcome::network:
        session.control.reply(426, sending ? "Failure writing network stream." : "Failure reading network stream.");
        break;
    case Outcome::local_file:
        session.control.reply(451, sending ? "Failure reading local file." : "Failure writing local file.");
        break;
    case Outcome::stalled:
        session.control.reply(421, "Data timeout. Reconnect. Sorry.");
        session.quit = true;
        break;
    }
}

// GRND_NONBLOCK makes getrandom fail rather than wait for the kernel's random pool; time and
// process id then stand in. The value only picks the port at which the search starts.
unsigned random_value()
{
    unsigned value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
        value = static_cast<unsigned>(::time(nullptr)) ^ static_cast<unsigned>(::getpid());
    return value;
}

}  // namespace

void open_passive(Session& session, bool extended, const std::string& argument)
{
    const Config& config = session.server.config;
    if (!config.pasv_enable) {
        session.control.reply(550, "Permission denied.");
        return;
    }
    if (!extended && session.epsv_all) {
        session.control.reply(550, "PASV not allowed after EPSV ALL.");
        return;
    }
    // EPSV may name a protocol: 1 is IPv4, the only one served here. ALL opens no port and leaves
    // a listener from an earlier command in place.
    if (extended && !argument.empty()) {
        std::string upper = upper_ascii(argument);
        if (upper == "ALL") {
            // A NAT in between may only translate EPSV from now on.
            session.epsv_all = true;
            session.control.reply(200, "EPSV ALL ok.");
            return;
        }
        if (upper != "1") {
            session.control.reply(522, "Bad network protocol, use (1)");
            return;
        }
    }
    // The old listener goes first, since it still occupies its port: with a range of one port the
    // new bind would fail.
    session.passive.reset();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The data port is opened on the local address of the control connection, one the client has
    // already reached.
    if (::getsockname(session.control.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        session.control.reply(425, "Could not open a passive port.");
        return;
    }
    unsigned first = config.pasv_min_port;
    // Without a configured range there is a single try, with port 0. Otherwise the range includes
    // both ends, 50000 to 50009 being 10 ports, and must not be reversed, as count is a divisor
    // below.
    unsigned count = first == 0 ? 1 : config.pasv_max_port - first + 1;
    unsigned start = random_value() % count;
    UniqueFd listener;
    for (unsigned i = 0; i < count && !listener; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        sockaddr_in address = local;
        // Walks the range once from a random start, wrapping at the end: with 50000 to 50009 and
        // start 7 it tries 50007, 50008, 50009, then 50000. Port 0 leaves the choice to the
        // kernel.
        address.sin_port = htons(static_cast<uint16_t>(first == 0 ? 0 : first + (start + i) % count));
        if (fd && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd.get(), 1) == 0)
            listener = std::move(fd);
    }
    // Asked again because only the bound socket knows its port when the kernel chose it.
    length = sizeof local;
    if (!listener || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        session.control.reply(425, "Could not open a passive port; all are in use.");
        return;
    }
    session.passive = std::move(listener);
    unsigned port = ntohs(local.sin_port);
    char text[96];
    if (extended) {
        std::snprintf(text, sizeof text, "Entering Extended Passive Mode (|||%u|)", port);
        session.control.reply(229, text);
    } else {
        auto ip = reinterpret_cast<const unsigned char*>(&local.sin_addr.s_addr);
        // The address is in network byte order, so its bytes already stand in the order of the
        // reply. The port is split in two: 50007 becomes 195,87, as 195 * 256 + 87.
        std::snprintf(text, sizeof text, "Entering Passive Mode (%u,%u,%u,%u,%u,%u).", ip[0], ip[1], ip[2], ip[3],
                      port >> 8, port & 255);
        session.control.reply(227, text);
    }
}

void send_listing(Session& session, const std::string& body)
{
    UniqueFd data;
    if (accept_data(session, data) != 0)
        return;
    session.control.reply(150, "Here comes the directory listing.");
    Outcome outcome = send_bytes(session, data.get(), body);
    // Closed before the final reply, since the end of the connection is what tells the client that
    // the data is complete.
    data.reset();
    finish(session, outcome, true, "Directory send OK.");
}

void send_download(Session& session, const std::string& argument)
{
    // Cleared before any check, so a failed download uses up the offset as well.
    off_t offset = std::exchange(session.restart, 0);
    Entry entry;
    if (session.tree.resolve(argument, Tree::Last::follow, entry) != 0 || !entry.exists() ||
        !S_ISREG(entry.st.st_mode)) {
        session.control.reply(550, "Failed to open file.");
        return;
    }
    UniqueFd file(::openat(entry.parent.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // The name may have come to mean another file since resolve, so the opened file must be the
    // one that was looked up, and the permission test uses its current mode.
    if (!file || ::fstat(file.get(), &st) != 0 || identity_of(st) != identity_of(entry.st) ||
        (session.anonymous() && session.server.config.anon_world_readable_only && !(st.st_mode & S_IROTH))) {
        session.control.reply(550, "Failed to open file.");
        return;
    }
    ::posix_fadvise(file.get(), offset, 0, POSIX_FADV_SEQUENTIAL);
    // Connected only after the file checks: a refused download leaves the passive listener for the
    // next command.
    UniqueFd data;
    if (accept_data(session, data) != 0)
        return;
    char text[4200 + 64];
    // The size given is that of the whole file, even after a restart. A name too long for the
    // buffer is cut by snprintf.
    std::snprintf(text, sizeof text, "Opening %s mode data connection for %s (%lld bytes).",
                  session.ascii ? "ASCII" : "BINARY", argument.c_str(), static_cast<long long>(st.st_size));
    session.control.reply(150, text);
    auto start = std::chrono::steady_clock::now();
    unsigned long long total = 0;
    Outcome outcome = session.ascii ? send_ascii(session, data.get(), file.get(), offset, total)
                                    : send_binary(session, data.get(), file.get(), offset, total);
    data.reset();
    log_transfer(session, "DOWNLOAD", entry.path, total, start, outcome);
    finish(session, outcome, true, "Transfer complete.");
}

void receive_upload(Session& session, const std::string& argument, bool append)
{
    off_t offset = std::exchange(session.restart, 0);
    // Appending and restarting touch existing content, so they need the right to change files on
    // top of the right to upload.
    bool replaces_part = append || offset > 0;
    if (!session.may_upload() || (replaces_part && !session.may_change())) {
        session.control.reply(550, "Permission denied.");
        return;
    }
    Entry entry;
    if (argument.empty() || session.tree.resolve(argument, Tree::Last::follow, entry) != 0 ||
        (entry.exists() && !S_ISREG(entry.st.st_mode)) || entry.name == "." ||
        (entry.exists() && !session.may_change())) {
        // Without the right to change files a guest may add new ones only.
        session.control.reply(553, "Could not create file.");
        return;
    }
    // Three ways to open: append writes at the end and ignores a restart offset, a plain upload
    // empties the file, and a restart keeps the part before the offset.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (append)
        flags |= O_APPEND;
    else if (offset == 0)
        flags |= O_TRUNC;
    UniqueFd file(::openat(entry.parent.get(), entry.name.c_str(), flags, 0666));
    struct stat st;
    // For a restart the file is cut at the offset and written from there: with REST 100 a file of
    // 250 bytes keeps its first 100. A shorter file is filled up with zero bytes.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (!append && offset > 0 && (::ftruncate(file.get(), offset) != 0 || ::lseek(file.get(), offset, SEEK_SET) < 0))) {
        session.control.reply(553, "Could not create file.");
        return;
    }
    UniqueFd data;
    if (accept_data(session, data) != 0)
        return;
    session.control.reply(150, "Ok to send data.");
    auto start = std::chrono::steady_clock::now();
    unsigned long long total = 0;
    Outcome outcome = receive(session, data.get(), file.get(), total);
    data.reset();
    // close may be the first to report a failed write, which turns success into local_file. It
    // stands first in the condition so that it runs after a failed transfer too; an earlier
    // failure keeps its own outcome.
    if (!file.close() && outcome == Outcome::done)
        outcome = Outcome::local_file;
    // Even a broken upload has changed the storage.
    qg::servers::notice_change(session.tree.real_path(entry));
    log_transfer(session, "UPLOAD", entry.path, total, start, outcome);
    finish(session, outcome, false, "Transfer complete.");
}

}  // namespace qg::ftp
