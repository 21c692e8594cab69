#pragma once

// The SFTP subsystem (protocol version 3 with the OpenSSH extensions that
// sftp, scp and graphical clients rely on), served inside the connection's
// process. It knows nothing of SSH: packets in, reply packets out.
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "sftp_wire.hpp"

namespace qg::ssh::sftp {

// Limits advertised through "limits@openssh.com" and enforced.
inline constexpr std::size_t kMaxPacket = 256 * 1024;           // one request, without the length field
inline constexpr std::size_t kMaxReadLength = kMaxPacket - 1024; // data in one READ reply
inline constexpr std::size_t kMaxHandles = 256;

// Length of the first packet in buffer (its 4-byte length field included)
// when it is complete; 0 when more bytes are needed; -1 when the packet
// is larger than kMaxPacket, which ends the subsystem.
long complete_packet(std::string_view buffer);

class Server {
public:
    explicit Server(std::string home);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Handles one complete packet (length field included) and appends the
    // reply to out. False when the client broke the protocol.
    bool handle(std::string_view packet, std::string& out);

private:
    struct Handle {
        enum class Kind { free, file, directory } kind = Kind::free;
        int fd = -1;
        DIR* dir = nullptr;
        std::uint32_t generation = 0;
        std::string written;  // the file's path when opened to write: told when it closes
    };

    bool dispatch(std::uint8_t type, std::uint32_t id, Reader& in, std::string& out);
    Handle* find_handle(std::string_view text);
    // Only a handle of that kind; nullptr for any other.
    Handle* find_handle(std::string_view text, Handle::Kind kind);
    // Takes fd or dir over and returns the text of its handle; empty, with
    // them closed, when every handle is in use.
    std::string new_handle(Handle::Kind kind, int fd, DIR* dir, std::string written = {});
    void release(Handle& handle);
    std::string resolve(const std::string& path) const;
    // Owner and group names for long listings, remembered so that a
    // directory of one owner costs one account lookup, not one per entry.
    const std::string& owner_of(uid_t uid);
    const std::string& group_of(gid_t gid);

    std::string home_;
    bool initialised_ = false;
    std::vector<Handle> handles_;
    std::map<uid_t, std::string> owner_names_;
    std::map<gid_t, std::string> group_names_;
};

}  // namespace qg::ssh::sftp
