/*
 * Answers SFTP version 3 requests with system calls. complete_packet() tells the caller when its
 * buffer holds a whole packet, handle() takes that one packet, and dispatch() carries it out and
 * appends the reply to out, behind whatever replies wait there already. Open files and folders sit
 * in slots of handles_, which the client names by slot number and generation. The init packet must
 * come first and only once. A request that fails gets a status reply and the connection goes on,
 * while false from handle() means that the packet broke the protocol and got no reply.
 */
#include "sftp_server.hpp"

#include "change_sender.hpp"

#include "ls_columns.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)  // the kernel's value; older C libraries lack the name
#endif

namespace qg::ssh::sftp {

namespace {

// Packet types as they go over the wire, so the numbers are fixed by the protocol. Those from
// kStatus to kAttrs, with kVersion and kExtendedReply, are the ones sent by this side.
enum : std::uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kFstat = 8,
    kSetstat = 9,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRmdir = 15,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kReadlink = 19,
    kSymlink = 20,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

// Status codes of protocol version 3. The codes 6 and 7 are left out because they describe a lost
// connection, which a server does not report.
enum : std::uint32_t {
    kOk = 0,
    kEof = 1,
    kNoSuchFile = 2,
    kPermissionDenied = 3,
    kFailure = 4,
    kBadMessage = 5,
    kOpUnsupported = 8,
};

// Bits of the flags word that opens an attribute block. They tell which fields follow, so a field
// whose bit is clear takes no bytes at all.
enum : std::uint32_t {
    kAttrSize = 0x1,
    kAttrUidGid = 0x2,
    kAttrPermissions = 0x4,
    kAttrTimes = 0x8,
    kAttrExtended = 0x80000000,
};

enum : std::uint32_t {
    kOpenRead = 0x1,
    kOpenWrite = 0x2,
    kOpenAppend = 0x4,
    kOpenCreate = 0x8,
    kOpenTruncate = 0x10,
    kOpenExclusive = 0x20,
};

constexpr std::uint32_t kProtocolVersion = 3;
// Bounds one listing reply; the client asks again until it gets end of file. A folder of 300
// readable entries goes out as 128, 128 and 44, and the fourth request is answered with kEof.
constexpr std::size_t kEntriesPerReaddir = 128;
// A handful of owners covers a reader's storage; the bound only keeps a
// hostile tree of many owners from growing the maps without end.
constexpr std::size_t kMaxRememberedNames = 64;

// Extensions announced in the version reply, name and version.
constexpr std::string_view kExtensions[][2] = {
    {"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"}, {"fstatvfs@openssh.com", "2"},
    {"hardlink@openssh.com", "1"},     {"fsync@openssh.com", "1"},   {"lsetstat@openssh.com", "1"},
    {"limits@openssh.com", "1"},       {"expand-path@openssh.com", "1"},
};

// A decoded attribute block. A field means something only when its bit in flags is set; otherwise
// it keeps its zero, which must not be taken for a value sent by the client.
struct Attributes {
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t permissions = 0;
    std::uint32_t atime = 0;
    std::uint32_t mtime = 0;
};

// Reads the fields in their fixed wire order, each only when its bit is set. Returns false as soon
// as the packet runs out, and the attributes are then half filled and must not be used.
bool read_attributes(Reader& in, Attributes& attributes)
{
    if (!in.u32(attributes.flags))
        return false;
    if ((attributes.flags & kAttrSize) && !in.u64(attributes.size))
        return false;
    if ((attributes.flags & kAttrUidGid) && (!in.u32(attributes.uid) || !in.u32(attributes.gid)))
        return false;
    if ((attributes.flags & kAttrPermissions) && !in.u32(attributes.permissions))
        return false;
    if ((attributes.flags & kAttrTimes) && (!in.u32(attributes.atime) || !in.u32(attributes.mtime)))
        return false;
    // Extended pairs are read and dropped, since none is supported, but they have to be stepped
    // over. The count is the client's word only: a huge one costs nothing, because the loop ends
    // at the first string that is not there.
    if (attributes.flags & kAttrExtended) {
        std::uint32_t count = 0;
        if (!in.u32(count))
            return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string_view name;
            std::string_view value;
            if (!in.string(name) || !in.string(value))
                return false;
        }
    }
    return true;
}

// The permissions a new file or folder gets before the umask: the client's,
// or the usual default.
mode_t requested_mode(const Attributes& attributes, mode_t otherwise)
{
    // The mask drops the file type bits that clients often send along: 0100644 becomes 0644. The
    // set-user-ID, set-group-ID and sticky bits stay in.
    return (attributes.flags & kAttrPermissions) ? (attributes.permissions & 07777) : otherwise;
}

// Writes the same four groups of fields every time, in the order read_attributes() expects them.
// The mode goes out whole, with its file type bits, since version 3 has no other field that tells
// a folder from a file. Times are cut to the 32 bits the protocol gives them.
void write_attributes(Writer& out, const struct stat& st)
{
    out.u32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrTimes);
    out.u64(static_cast<std::uint64_t>(st.st_size));
    out.u32(st.st_uid);
    out.u32(st.st_gid);
    out.u32(st.st_mode);
    out.u32(static_cast<std::uint32_t>(st.st_atime));
    out.u32(static_cast<std::uint32_t>(st.st_mtime));
}

// Maps 0 to kOk, so one path serves success and failure alike. Errors without a code of their own
// in version 3, such as EEXIST, ENOTEMPTY or ENOSPC, end up as the general kFailure.
std::uint32_t status_of_errno(int error)
{
    switch (error) {
    case 0:
        return kOk;
    case ENOENT:
    case ENOTDIR:
    case EBADF:
    case ELOOP:
        return kNoSuchFile;
    case EPERM:
    case EACCES:
    case EFAULT:
        return kPermissionDenied;
    case ENAMETOOLONG:
    case EINVAL:
        return kBadMessage;
    case ENOSYS:
        return kOpUnsupported;
    default:
        return kFailure;
    }
}

const char* status_text(std::uint32_t code)
{
    switch (code) {
    case kOk:
        return "Success";
    case kEof:
        return "End of file";
    case kNoSuchFile:
        return "No such file";
    case kPermissionDenied:
        return "Permission denied";
    case kBadMessage:
        return "Bad message";
    case kOpUnsupported:
        return "Operation unsupported";
    default:
        return "Failure";
    }
}

// The reply carries the code, a text for the user and an empty language tag; version 3 expects
// both strings even when one has nothing to say.
void send_status(std::string& buffer, std::uint32_t id, std::uint32_t code)
{
    Writer out(buffer);
    out.begin(kStatus);
    out.u32(id);
    out.u32(code);
    out.string(status_text(code));
    out.string("");
    out.finish();
}

void send_errno(std::string& buffer, std::uint32_t id, int error)
{
    send_status(buffer, id, status_of_errno(error));
}

// 0 or -1 from a system call, as a status reply.
void send_result(std::string& buffer, std::uint32_t id, int rc)
{
    // Reads errno itself, so nothing that could change it may run between the failed system call
    // and this one. That is why callers do their change notices only after a success.
    send_errno(buffer, id, rc == 0 ? 0 : errno);
}

void send_attributes(std::string& buffer, std::uint32_t id, const struct stat& st)
{
    Writer out(buffer);
    out.begin(kAttrs);
    out.u32(id);
    write_attributes(out, st);
    out.finish();
}

// An empty handle, as when every handle is in use, gets a failure.
void send_handle(std::string& buffer, std::uint32_t id, const std::string& handle)
{
    if (handle.empty()) {
        send_status(buffer, id, kFailure);
        return;
    }
    Writer out(buffer);
    out.begin(kHandle);
    out.u32(id);
    out.string(handle);
    out.finish();
}

// A name reply with exactly one entry, as the answers to realpath and readlink need. The name
// stands twice because an entry has a short and a long form, and here there is no listing line to
// put in the second.
void send_name(std::string& buffer, std::uint32_t id, const std::string& name)
{
    Writer out(buffer);
    out.begin(kName);
    out.u32(id);
    out.u32(1);
    out.string(name);
    out.string(name);
    out.u32(0);  // no attributes
    out.finish();
}

// Falls back to the number in decimal when the account is unknown. The result is a copy, because
// getpwuid() reuses its storage at the next call.
std::string owner_name(uid_t uid)
{
    if (passwd* entry = ::getpwuid(uid))
        return entry->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    if (group* entry = ::getgrgid(gid))
        return entry->gr_name;
    return std::to_string(gid);
}

// The long name of a directory entry, laid out as "ls -l" does with owner
// names and local time; clients show it as is.
std::string long_name(const std::string& name, const struct stat& st, const std::string& owner,
                      const std::string& group, std::time_t now)
{
    struct tm local;
    std::time_t mtime = st.st_mtime;
    ::localtime_r(&mtime, &local);
    // A time in the future does not count as recent, so it gets the same date form as an old file.
    bool recent = mtime <= now && now - mtime < listing::kHalfYear;
    // The buffer holds only the columns before the name. The owner and group are cut to eight
    // characters there, while the name is appended to the string afterwards and so is never
    // shortened.
    char head[256];
    std::snprintf(head, sizeof head, "%s %3lu %-8.8s %-8.8s %8llu %s ", listing::mode_text(st.st_mode).c_str(),
                  static_cast<unsigned long>(st.st_nlink), owner.c_str(), group.c_str(),
                  static_cast<unsigned long long>(st.st_size),
                  listing::date_text(local, recent).c_str());
    return head + name;
}

// Applies the attributes a client may change, in the order that keeps a
// shrinking, read-only file settable: size, owner, mode, times.
int apply_attributes(const Attributes& attributes, int fd, const char* path, bool follow)
{
    // Works on fd when it is 0 or above and on path otherwise, so one of them may be left unset.
    // Stops at the first step that fails, with errno set for the caller; the steps done before it
    // stay done. The mode comes after the owner because a change of owner can clear the
    // set-user-ID bits, and the times come last because a change of size sets a new modification
    // time.
    int at_flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (attributes.flags & kAttrSize) {
        // A size above LLONG_MAX would turn negative as an off_t, so it is refused before the
        // cast. EINVAL reaches the client as "Bad message".
        if (attributes.size > static_cast<std::uint64_t>(LLONG_MAX)) {
            errno = EINVAL;
            return -1;
        }
        off_t size = static_cast<off_t>(attributes.size);
        if ((fd >= 0 ? ::ftruncate(fd, size) : ::truncate(path, size)) != 0)
            return -1;
    }
    if (attributes.flags & kAttrUidGid) {
        int rc = fd >= 0 ? ::fchown(fd, attributes.uid, attributes.gid)
                         : ::fchownat(AT_FDCWD, path, attributes.uid, attributes.gid, at_flags);
        if (rc != 0)
            return -1;
    }
    if (attributes.flags & kAttrPermissions) {
        mode_t mode = attributes.permissions & 07777;
        int rc = fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(AT_FDCWD, path, mode, at_flags);
        if (rc != 0)
            return -1;
    }
    if (attributes.flags & kAttrTimes) {
        // The protocol carries whole seconds only, so the nanoseconds are set to zero.
        struct timespec times[2] = {{static_cast<time_t>(attributes.atime), 0},
                                    {static_cast<time_t>(attributes.mtime), 0}};
        int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path, times, at_flags);
        if (rc != 0)
            return -1;
    }
    return 0;
}

// Repeats until all of data is written, since one call may take only part of it: if 1000 bytes are
// wanted at offset 0 and 600 are taken, the next round writes 400 at offset 600. With append the
// kernel chooses the place and offset is not used. False leaves errno set, and the part already
// written stays in the file. Empty data succeeds without a system call.
bool write_all_at(int fd, std::string_view data, std::uint64_t offset, bool append)
{
    while (!data.empty()) {
        ssize_t done = append ? ::write(fd, data.data(), data.size())
                              : ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            // A write that returns 0 sets no errno, so the caller would otherwise report a stale
            // one, perhaps even success.
            if (done == 0)
                errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(done));
        offset += static_cast<std::uint64_t>(done);
    }
    return true;
}

void send_statvfs(std::string& buffer, std::uint32_t id, const struct statvfs& st)
{
    Writer out(buffer);
    out.begin(kExtendedReply);
    out.u32(id);
    out.u64(st.f_bsize);
    out.u64(st.f_frsize);
    out.u64(st.f_blocks);
    out.u64(st.f_bfree);
    out.u64(st.f_bavail);
    out.u64(st.f_files);
    out.u64(st.f_ffree);
    out.u64(st.f_favail);
    out.u64(st.f_fsid);
    // The flags have values of their own on the wire, 1 for read-only and 2 for no set-user-ID, so
    // the system's constants are translated and not passed on. A file system with both gives 3.
    out.u64(((st.f_flag & ST_RDONLY) ? 1 : 0) | ((st.f_flag & ST_NOSUID) ? 2 : 0));
    out.u64(st.f_namemax);
    out.finish();
}

// realpath() that also accepts a path whose last part does not exist yet,
// as clients ask for the canonical name of a file they are about to make.
bool canonical(const std::string& path, std::string& result)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
        result = resolved;
        return true;
    }
    // Only a missing path gets the second try. Any other failure, such as a folder that may not be
    // searched, goes back to the client with its own errno.
    if (errno != ENOENT)
        return false;
    std::size_t slash = path.find_last_of('/');
    // Splits off the last part: "/a/new" gives "/a" and "new", "/new" gives "/" and "new", and a
    // bare "new" gives "." and "new". The parent has to exist, so at most one part may be missing.
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in "/" leaves an empty last part, and "." or ".." cannot simply be appended to
    // a resolved parent, so these stay errors. ENOENT is set again here because the tests on last
    // set none and the second realpath() may have left another.
    if (last.empty() || last == "." || last == ".." || ::realpath(parent.c_str(), resolved) == nullptr) {
        errno = ENOENT;
        return false;
    }
    result = resolved;
    // A parent of "/" already ends in the separator; adding another would give "//new".
    if (result != "/")
        result += '/';
    result += last;
    return true;
}

void send_canonical(std::string& buffer, std::uint32_t id, const std::string& path)
{
    std::string result;
    if (canonical(path, result))
        send_name(buffer, id, result);
    else
        send_errno(buffer, id, errno);
}

// renameat2 by its system call: the reader's C library may predate the
// wrapper, and the kernel or the file system may not know the flag either.
int rename_no_replace(const std::string& source, const std::string& target)
{
#ifdef SYS_renameat2
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE));
#else
    // The same error an old kernel gives, so that the caller's fallback covers both cases.
    errno = ENOSYS;
    return -1;
#endif
}

// Neither a descriptor nor the -1 of a failed call, so that the caller can answer "unsupported"
// without looking at errno.
constexpr int kNotContent = -2;

// Opens a file whose bytes a client may read or write. One process serves
// every channel of a connection, so nothing here may wait: the open does
// not block (a FIFO without a writer would, for ever), and what is neither
// a regular file nor a folder (FIFOs, devices, sockets) is refused, since
// reading or writing it could block just the same. kNotContent for those
// (ENXIO is how a FIFO without a reader refuses a writer); -1 with errno
// when the open fails otherwise.
int open_content(const std::string& path, int flags, mode_t mode)
{
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return errno == ENXIO ? kNotContent : -1;
    struct stat st;
    // Equals fd when the file may be used, -1 when fstat() failed and kNotContent for other kinds
    // of file; the branch below therefore handles both refusals.
    int status = ::fstat(fd, &st) != 0 ? -1 : S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? fd : kNotContent;
    if (status != fd) {
        // close() may change errno, and the caller reports the errno of the failed fstat().
        int error = errno;
        ::close(fd);
        errno = error;
        return status;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The flag was needed for the open alone. With it cleared again, reads and writes on the
    // handle behave as on an ordinary descriptor.
    return fd;
}

}  // namespace

// Returns the size of the first packet with its length field, 0 when more bytes are needed, or -1
// when the length cannot be right. A length of 5 with 9 bytes in the buffer gives 9; with 8 bytes,
// 8 - 4 is less than 5 and the answer is 0.
long complete_packet(std::string_view buffer)
{
    if (buffer.size() < 4)
        return 0;
    std::uint32_t length = 0;
    Reader(buffer.substr(0, 4)).u32(length);
    // The shortest packet is a type byte and one 32-bit number, hence 5. A bad length is reported
    // as soon as its four bytes are there, so the caller never gathers bytes for a packet that
    // would be refused anyway.
    if (length < 5 || length > kMaxPacket)
        return -1;
    if (buffer.size() - 4 < length)
        return 0;
    return static_cast<long>(length) + 4;
}

Server::Server(std::string home) : home_(std::move(home)) {}

Server::~Server()
{
    for (Handle& handle : handles_)
        release(handle);
}

// Closes whatever the slot holds and marks it free. It may be called twice, since each member is
// reset once dealt with, but the generation is kept: the next user of the slot must get a
// different one. The change is announced only after the file is closed.
void Server::release(Handle& handle)
{
    if (handle.fd >= 0)
        ::close(handle.fd);
    if (handle.dir != nullptr)
        ::closedir(handle.dir);
    handle.fd = -1;
    handle.dir = nullptr;
    handle.kind = Handle::Kind::free;
    // Also for a client that leaves without closing: the file has changed.
    if (!handle.written.empty())
        qg::servers::notice_change(std::exchange(handle.written, std::string()));
}

// Takes over fd and dir in every case, even when no slot is left, so callers never close them. The
// first free slot is reused before the table grows. A non-empty written is the path to announce as
// changed on release.
std::string Server::new_handle(Handle::Kind kind, int fd, DIR* dir, std::string written)
{
    std::size_t index = 0;
    while (index < handles_.size() && handles_[index].kind != Handle::Kind::free)
        ++index;
    if (index == handles_.size()) {
        if (handles_.size() >= kMaxHandles) {
            // With the table full, the descriptor is put in a temporary handle just to be closed
            // by release(). The empty string returned makes send_handle() answer with a failure.
            Handle unused;
            unused.fd = fd;
            unused.dir = dir;
            release(unused);
            return {};
        }
        handles_.emplace_back();
    }
    Handle& handle = handles_[index];
    handle.kind = kind;
    handle.fd = fd;
    handle.dir = dir;
    handle.written = std::move(written);
    // Raised each time the slot is given out, so that text from an earlier use no longer fits. If
    // slot 2 was opened as (2, 1), closed and used again, it is now (2, 2), and a late request for
    // (2, 1) finds nothing.
    ++handle.generation;
    std::string text;
    Writer out(text);
    out.u32(static_cast<std::uint32_t>(index));
    out.u32(handle.generation);
    return text;
}

Server::Handle* Server::find_handle(std::string_view text, Handle::Kind kind)
{
    Handle* handle = find_handle(text);
    return handle != nullptr && handle->kind == kind ? handle : nullptr;
}

Server::Handle* Server::find_handle(std::string_view text)
{
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    Reader in(text);
    // The text comes from the client, so its size, the slot number and, below, the slot's state
    // and generation are all checked before a handle is returned. Eight bytes are the two 32-bit
    // numbers new_handle() wrote.
    if (text.size() != 8 || !in.u32(index) || !in.u32(generation) || index >= handles_.size())
        return nullptr;
    Handle& handle = handles_[index];
    if (handle.kind == Handle::Kind::free || handle.generation != generation)
        return nullptr;
    return &handle;
}

// "~" and "~/x" name the home folder, as OpenSSH's expand-path does for
// the account itself; everything else stays relative to the working
// folder, which is the home folder.
const std::string& Server::owner_of(uid_t uid)
{
    auto found = owner_names_.find(uid);
    if (found != owner_names_.end())
        return found->second;
    // When a new owner finds the map full, all names are dropped and looked up again as needed.
    // The reference returned is therefore good only until the next call that misses; a listing
    // line may hold an owner and a group together because they come from separate maps.
    if (owner_names_.size() >= kMaxRememberedNames)
        owner_names_.clear();
    return owner_names_.emplace(uid, owner_name(uid)).first->second;
}

const std::string& Server::group_of(gid_t gid)
{
    auto found = group_names_.find(gid);
    if (found != group_names_.end())
        return found->second;
    if (group_names_.size() >= kMaxRememberedNames)
        group_names_.clear();
    return group_names_.emplace(gid, group_name(gid)).first->second;
}

std::string Server::resolve(const std::string& path) const
{
    if (path == "~" || path == "~/")
        return home_;
    // Cutting only the "~" keeps the slash: with a home of "/home/a", "~/x" becomes "/home/a/x". A
    // name such as "~bob" matches neither test and is taken as an ordinary relative path.
    if (path.rfind("~/", 0) == 0)
        return home_ + path.substr(1);
    return path.empty() ? "." : path;
}

bool Server::handle(std::string_view packet, std::string& out)
{
    // Skips the length field, so packet must be one whole packet as measured by complete_packet().
    Reader in(packet.substr(4));
    std::uint8_t type = 0;
    if (!in.u8(type))
        return false;
    if (type == kInit) {
        std::uint32_t version = 0;
        // Init has no request id; its version number stands in that place. It must be readable,
        // but the reply names version 3 whatever the client offered.
        if (initialised_ || !in.u32(version))
            return false;
        initialised_ = true;
        Writer reply(out);
        reply.begin(kVersion);
        reply.u32(kProtocolVersion);
        for (const auto& extension : kExtensions) {
            reply.string(extension[0]);
            reply.string(extension[1]);
        }
        reply.finish();
        return true;
    }
    std::uint32_t id = 0;
    // Without an id there is nothing to address a reply to, and before init no request is allowed,
    // so both end in false.
    if (!initialised_ || !in.u32(id))
        return false;
    // Both conditions count. A request may leave the reader bad and still be answered, as a stat
    // without the optional flags word does; dispatch() then returns true and no second reply is
    // sent.
    if (!dispatch(type, id, in, out) && !in.ok()) {
        send_status(out, id, kBadMessage);
        return true;
    }
    return true;
}

// Each request's arguments are read first; a short or malformed request
// returns false with the reader marked bad, and gets "bad message".
bool Server::dispatch(std::uint8_t type, std::uint32_t id, Reader& in, std::string& out)
{
    switch (type) {
    case kOpen: {
        std::string path;
        std::uint32_t flags = 0;
        Attributes attributes;
        if (!in.path(path) || !in.u32(flags) || !read_attributes(in, attributes))
            return false;
        // Read and write together make O_RDWR; a request with neither bit is opened for reading.
        int mode = (flags & kOpenRead) && (flags & kOpenWrite) ? O_RDWR
                   : (flags & kOpenWrite)                      ? O_WRONLY
                                                               : O_RDONLY;
        if (flags & kOpenAppend)
            mode |= O_APPEND;
        if (flags & kOpenCreate)
            mode |= O_CREAT;
        if (flags & kOpenTruncate)
            mode |= O_TRUNC;
        if (flags & kOpenExclusive)
            mode |= O_EXCL;
        std::string target = resolve(path);
        int fd = open_content(target, mode, requested_mode(attributes, 0666));
        if (fd == kNotContent) {
            send_status(out, id, kOpUnsupported);
            return true;
        }
        if (fd < 0) {
            send_errno(out, id, errno);
            return true;
        }
        // Creating or truncating changes the folder or the file even if no byte is written later,
        // so those flags count as writing too. The path is kept in the handle and announced when
        // it is released.
        bool writes = (flags & (kOpenWrite | kOpenCreate | kOpenTruncate)) != 0;
        send_handle(out, id, new_handle(Handle::Kind::file, fd, nullptr, writes ? std::move(target) : std::string()));
        return true;
    }
    case kClose: {
        std::string_view text;
        if (!in.string(text))
            return false;
        Handle* handle = find_handle(text);
        if (handle == nullptr) {
            send_status(out, id, kFailure);
            return true;
        }
        int rc = 0;
        if (handle->kind == Handle::Kind::file) {
            // Closed here and not left to release(), because close() can report a write that
            // failed late and the client should hear of it. The -1 keeps release() from closing
            // the number a second time.
            rc = ::close(handle->fd);
            handle->fd = -1;
        }
        // Saved before release(), whose own calls and change notice may overwrite errno.
        int error = errno;
        release(*handle);
        send_errno(out, id, rc == 0 ? 0 : error);
        return true;
    }
    case kRead: {
        std::string_view text;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        if (!in.string(text) || !in.u64(offset) || !in.u32(length))
            return false;
        Handle* handle = find_handle(text, Handle::Kind::file);
        // An offset above LLONG_MAX would become negative as an off_t, so it is refused before the
        // cast.
        if (handle == nullptr || offset > static_cast<std::uint64_t>(LLONG_MAX)) {
            send_status(out, id, kFailure);
            return true;
        }
        std::size_t wanted = std::min<std::size_t>(length, kMaxReadLength);
        // The data goes straight into the reply: header, then pread into
        // its tail, then the lengths are fixed up.
        std::size_t start = out.size();
        Writer reply(out);
        reply.begin(kData);
        reply.u32(id);
        // A placeholder for the data length, filled in at data_at - 4 once pread() has told how
        // much there was.
        reply.u32(0);
        std::size_t data_at = out.size();
        out.resize(data_at + wanted);
        ssize_t got;
        do {
            got = ::pread(handle->fd, out.data() + data_at, wanted, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            int error = errno;
            // Takes back the half-built reply, and only that: replies queued before start stay in
            // the buffer. A result of 0 means end of file, unless the client asked for 0 bytes,
            // which is a success.
            out.resize(start);
            if (got == 0)
                send_status(out, id, wanted == 0 ? kOk : kEof);
            else
                send_errno(out, id, error);
            return true;
        }
        // Drops the unused tail. If 100 bytes were wanted and the file had 30 left, the reply
        // shrinks to 30 bytes of data and says so in its length.
        out.resize(data_at + static_cast<std::size_t>(got));
        reply.u32_at(data_at - 4, static_cast<std::uint32_t>(got));
        reply.finish();
        return true;
    }
    case kWrite: {
        std::string_view text;
        std::uint64_t offset = 0;
        std::string_view data;
        if (!in.string(text) || !in.u64(offset) || !in.string(data))
            return false;
        Handle* handle = find_handle(text, Handle::Kind::file);
        if (handle == nullptr || offset > static_cast<std::uint64_t>(LLONG_MAX)) {
            send_status(out, id, kFailure);
            return true;
        }
        int flags = ::fcntl(handle->fd, F_GETFL);
        // Asked of the descriptor itself, which has carried O_APPEND since kOpen; the handle keeps
        // no copy of it.
        bool append = flags >= 0 && (flags & O_APPEND);
        send_errno(out, id, write_all_at(handle->fd, data, offset, append) ? 0 : errno);
        return true;
    }
    case kLstat:
    case kStat: {
        std::string path;
        if (!in.path(path))
            return false;
        if (type == kStat) {
            std::uint32_t ignored_flags = 0;
            in.u32(ignored_flags);  // only sent by later protocol versions
        }
        struct stat st;
        int rc = type == kStat ? ::stat(resolve(path).c_str(), &st) : ::lstat(resolve(path).c_str(), &st);
        if (rc != 0)
            send_errno(out, id, errno);
        else
            send_attributes(out, id, st);
        return true;
    }
    case kFstat: {
        std::string_view text;
        if (!in.string(text))
            return false;
        Handle* handle = find_handle(text, Handle::Kind::file);
        struct stat st;
        if (handle == nullptr)
            send_status(out, id, kFailure);
        else if (::fstat(handle->fd, &st) != 0)
            send_errno(out, id, errno);
        else
            send_attributes(out, id, st);
        return true;
    }
    case kSetstat: {
        std::string path;
        Attributes attributes;
        if (!in.path(path) || !read_attributes(in, attributes))
            return false;
        send_result(out, id, apply_attributes(attributes, -1, resolve(path).c_str(), true));
        return true;
    }
    case kFsetstat: {
        std::string_view text;
        Attributes attributes;
        if (!in.string(text) || !read_attributes(in, attributes))
            return false;
        Handle* handle = find_handle(text, Handle::Kind::file);
        if (handle == nullptr)
            send_status(out, id, kFailure);
        else
            send_result(out, id, apply_attributes(attributes, handle->fd, nullptr, true));
        return true;
    }
    case kOpendir: {
        std::string path;
        if (!in.path(path))
            return false;
        DIR* dir = ::opendir(resolve(path).c_str());
        if (dir == nullptr) {
            send_errno(out, id, errno);
            return true;
        }
        send_handle(out, id, new_handle(Handle::Kind::directory, -1, dir));
        return true;
    }
    case kReaddir: {
        std::string_view text;
        if (!in.string(text))
            return false;
        Handle* handle = find_handle(text, Handle::Kind::directory);
        if (handle == nullptr) {
            send_status(out, id, kFailure);
            return true;
        }
        std::size_t start = out.size();
        Writer reply(out);
        // The entry count comes before the entries and is not known yet, so a zero is written and
        // its place remembered in count_at.
        reply.begin(kName);
        reply.u32(id);
        std::size_t count_at = out.size();
        reply.u32(0);
        std::uint32_t count = 0;
        int dir_fd = ::dirfd(handle->dir);
        std::time_t now = std::time(nullptr);
        while (count < kEntriesPerReaddir) {
            errno = 0;
            dirent* entry = ::readdir(handle->dir);
            if (entry == nullptr)
                break;
            struct stat st;
            // An entry removed since it was read cannot be described and is left out. It does not
            // raise count, so a run of such entries cannot end the listing early: count stays 0
            // only when readdir() has nothing more to give.
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            std::string name = entry->d_name;
            reply.string(name);
            reply.string(long_name(name, st, owner_of(st.st_uid), group_of(st.st_gid), now));
            write_attributes(reply, st);
            ++count;
        }
        if (count == 0) {
            out.resize(start);
            send_status(out, id, kEof);
            return true;
        }
        reply.u32_at(count_at, count);
        reply.finish();
        return true;
    }
    case kRemove:
    case kRmdir: {
        std::string path;
        if (!in.path(path))
            return false;
        std::string target = resolve(path);
        // A symbolic link is removed itself, not what it points to, and rmdir() refuses a folder
        // that is not empty.
        int rc = type == kRemove ? ::unlink(target.c_str()) : ::rmdir(target.c_str());
        if (rc == 0)
            qg::servers::notice_change(target);
        send_result(out, id, rc);
        return true;
    }
    case kMkdir: {
        std::string path;
        Attributes attributes;
        if (!in.path(path) || !read_attributes(in, attributes))
            return false;
        std::string target = resolve(path);
        int rc = ::mkdir(target.c_str(), requested_mode(attributes, 0777));
        if (rc == 0)
            qg::servers::notice_change(target);
        send_result(out, id, rc);
        return true;
    }
    case kRealpath: {
        std::string path;
        if (!in.path(path))
            return false;
        send_canonical(out, id, resolve(path));
        return true;
    }
    case kRename: {
        std::string from;
        std::string to;
        if (!in.path(from) || !in.path(to))
            return false;
        // Plain rename must not replace an existing target; the atomic
        // form is tried first, then a check for file systems without it.
        std::string source = resolve(from);
        std::string target = resolve(to);
        int rc = rename_no_replace(source, target);
        // Only these two errors mean that the flag is unknown. EEXIST, above all, is the answer
        // the flag is there for and goes straight to the client.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            struct stat st;
            // lstat() and not stat(), so that a link pointing nowhere also counts as an existing
            // target.
            if (::lstat(target.c_str(), &st) == 0) {
                errno = EEXIST;
                rc = -1;
            } else {
                rc = ::rename(source.c_str(), target.c_str());
            }
        }
        if (rc == 0)
            qg::servers::notice_move(source, target);
        send_result(out, id, rc);
        return true;
    }
    case kReadlink: {
        std::string path;
        if (!in.path(path))
            return false;
        char target[PATH_MAX];
        // readlink() adds no terminating zero, so the reply is built from the length it returns.
        ssize_t length = ::readlink(resolve(path).c_str(), target, sizeof target - 1);
        if (length < 0) {
            send_errno(out, id, errno);
            return true;
        }
        send_name(out, id, std::string(target, static_cast<std::size_t>(length)));
        return true;
    }
    case kSymlink: {
        // OpenSSH's order, which every client follows: target, then link.
        std::string target;
        std::string link;
        if (!in.path(target) || !in.path(link))
            return false;
        // The target is stored as the client wrote it, because a relative one is read from the
        // link's own folder and not from the working folder. Only the place of the link goes
        // through resolve().
        send_result(out, id, ::symlink(target.c_str(), resolve(link).c_str()));
        return true;
    }
    case kExtended: {
        std::string_view name;
        if (!in.string(name))
            return false;
        if (name == "posix-rename@openssh.com" || name == "hardlink@openssh.com") {
            std::string from;
            std::string to;
            if (!in.path(from) || !in.path(to))
                return false;
            std::string source = resolve(from);
            std::string target = resolve(to);
            // Unlike kRename, this form replaces an existing target in one step, which is what
            // clients ask for when they save a file under a temporary name first.
            int rc = name == "posix-rename@openssh.com" ? ::rename(source.c_str(), target.c_str())
                                                        : ::link(source.c_str(), target.c_str());
            if (rc == 0)
                qg::servers::notice_move(source, target);
            send_result(out, id, rc);
        } else if (name == "statvfs@openssh.com") {
            std::string path;
            if (!in.path(path))
                return false;
            struct statvfs st;
            if (::statvfs(resolve(path).c_str(), &st) != 0)
                send_errno(out, id, errno);
            else
                send_statvfs(out, id, st);
        } else if (name == "fstatvfs@openssh.com" || name == "fsync@openssh.com") {
            std::string_view text;
            if (!in.string(text))
                return false;
            Handle* handle = find_handle(text);
            // Both requests work on a file or a folder, so the handle is looked up without a kind
            // and the descriptor taken from whichever it holds.
            int fd = handle == nullptr ? -1 : handle->kind == Handle::Kind::file ? handle->fd : ::dirfd(handle->dir);
            struct statvfs st;
            if (fd < 0)
                send_status(out, id, kFailure);
            else if (name == "fsync@openssh.com")
                send_result(out, id, ::fsync(fd));
            else if (::fstatvfs(fd, &st) != 0)
                send_errno(out, id, errno);
            else
                send_statvfs(out, id, st);
        } else if (name == "lsetstat@openssh.com") {
            std::string path;
            Attributes attributes;
            if (!in.path(path) || !read_attributes(in, attributes))
                return false;
            // The one caller that passes false: owner, mode and times are then asked for the link
            // itself and not for its target.
            send_result(out, id, apply_attributes(attributes, -1, resolve(path).c_str(), false));
        } else if (name == "limits@openssh.com") {
            Writer reply(out);
            reply.begin(kExtendedReply);
            reply.u32(id);
            // In order: the longest packet, read and write, and the number of open handles. A
            // client may still ask for a longer read; kRead cuts it and answers with less.
            reply.u64(kMaxPacket);
            reply.u64(kMaxReadLength);
            reply.u64(kMaxReadLength);
            reply.u64(kMaxHandles);
            reply.finish();
        } else if (name == "expand-path@openssh.com") {
            std::string path;
            if (!in.path(path))
                return false;
            // The same answer as kRealpath gives, because resolve() has already put the home
            // folder in place of "~" in both.
            send_canonical(out, id, resolve(path));
        } else {
            send_status(out, id, kOpUnsupported);
        }
        return true;
    }
    default:
        // An unknown type still has a readable id, so the client gets a reply it can match and the
        // connection goes on.
        send_status(out, id, kOpUnsupported);
        return true;
    }
}

}  // namespace qg::ssh::sftp
