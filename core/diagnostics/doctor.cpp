/*
 * Writes a plain-text report on the system, account, storage, network, programs, settings and
 * library state to a stream the caller owns. write_doctor_report calls one writer per topic in a
 * fixed order, and that order is the layout of the report. A writer that cannot get its facts
 * leaves its lines out or prints a substitute, and the report goes on. Only write_programs can end
 * it early, when a program path cannot be built.
 */
#include "diagnostics/doctor.hpp"

#include "credentials/authorized_keys.hpp"
#include "credentials/verifier.hpp"
#include "diagnostics/address.hpp"
#include "diagnostics/login_report.hpp"
#include "foundation/account.hpp"
#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"
#include "library/refresh_record.hpp"
#include "library/refresh_texts.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr std::size_t kMountLineSize = 8192;

void write_system(std::FILE* out)
{
    utsname system;
    if (::uname(&system) == 0)
        std::fprintf(out, "OS: %s %s %s\n", system.sysname, system.release, system.machine);
}

void write_account(std::FILE* out)
{
    uid_t uid = ::geteuid();
    std::fprintf(out, "UID: %lu GID: %lu\n", static_cast<unsigned long>(uid),
                 static_cast<unsigned long>(::getegid()));
    Account account;
    // entry() is read only after find succeeded; an account without a database entry still gets
    // both lines, marked unknown.
    if (!account.find(uid)) {
        std::fputs("Account: unknown\nShell: unknown\n", out);
        return;
    }
    const passwd& found = account.entry();
    // A null and an empty shell field are treated alike, and the text says that the shell shown is
    // a substitute.
    const char* shell = found.pw_shell != nullptr && found.pw_shell[0] != '\0' ? found.pw_shell
                                                                              : "/bin/sh (empty account shell)";
    std::fprintf(out, "Account: %s\nShell: %s\n", found.pw_name, shell);
}

void write_storage(const Settings& settings, std::FILE* out)
{
    struct statvfs fs;
    if (::statvfs(settings.root, &fs) != 0)
        return;
    // Widened to 64 bits before multiplying, since the byte count can exceed 32 bits: 2097152
    // blocks of 4096 bytes are 8 GiB, printed as 8192 MiB. f_bavail counts the blocks open to
    // unprivileged users, not all free ones.
    std::uint64_t free_mib = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 1048576;
    std::fprintf(out, "Storage: %lu MiB free; flags 0x%lx\n", static_cast<unsigned long>(free_mib),
                 static_cast<unsigned long>(fs.f_flag));
}

void write_pseudo_terminals(std::FILE* out)
{
    // Opening the device is the test itself, since a mere existence check would not show that a
    // terminal can be allocated. O_NOCTTY keeps it from becoming the controlling terminal, and the
    // descriptor is closed again on return.
    UniqueFd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master) {
        std::fputs("PTY master: available\n", out);
        return;
    }
    // Saved at once, because strerror and the printing may change errno before it is printed.
    int error = errno;
    std::fprintf(out, "PTY master: unavailable\nPTY /dev/ptmx: %s (errno %d)\nSSH without PTY: use ssh -T\n",
                 std::strerror(error), error);
}

void write_networks(std::FILE* out)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;
    // Unlike the search for the connection address, this keeps loopback interfaces and marks them.
    // The loop has no early return, so the list is always freed after it.
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        sockaddr_in ipv4;
        std::memcpy(&ipv4, entry->ifa_addr, sizeof ipv4);
        char address[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &ipv4.sin_addr, address, sizeof address) == nullptr)
            continue;
        std::fprintf(out, "Network: %s %s%s\n", entry->ifa_name, address,
                     (entry->ifa_flags & IFF_LOOPBACK) != 0 ? " (loopback)" : "");
    }
    ::freeifaddrs(list);
}

// Written even when the interface list cannot be read: the address has the
// interface table to fall back on. Servers pinned to one address are
// reached there only.
void write_connection_address(const Settings& settings, std::FILE* out)
{
    char connect[kAddressTextSize];
    if (client_address(settings, connect, sizeof connect) == 1)
        std::fprintf(out, "Connection address: %s\n", connect);
}

void write_local_name(const Settings& settings, std::FILE* out)
{
    char name[kLocalNameSize];
    if (announced_name(settings, name, sizeof name) == 1)
        std::fprintf(out, "Local name: %s\n", name);
}

int write_programs(const Settings& settings, std::FILE* out)
{
    for (const char* name : {"bin/dropbear", "bin/dropbearkey", "bin/vsftpd"}) {
        char path[kPathSize];
        if (join_path(path, settings.root, name) != 0)
            return -1;
        // AT_EACCESS checks with the effective user and group, where plain access would use the
        // real ones.
        bool runnable = ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
        std::fprintf(out, "%s: %s\n", name, runnable ? "available" : "missing");
    }
    return 0;
}

void write_settings(const Settings& settings, std::FILE* out)
{
    std::fprintf(out, "SSH: %s:%u auth=%s\nFTP: %s:%u passive=%u-%u\nBrowser: %s:%u\n", settings.bind_address,
                 settings.ssh_port, auth_name(settings.auth), settings.bind_address, settings.ftp_port,
                 settings.pasv_min, settings.pasv_max, settings.bind_address, settings.web_port);
    // The report tells only whether a password is set, never anything from the verifier file. The
    // key count is also 0 when the key file is missing or cannot be read.
    std::fprintf(out, "SSH public keys: %u entries\nSSH password: %s\nFTP password: %s\n",
                 count_authorized_keys(settings), password_configured(settings, "ssh") ? "configured" : "not set",
                 password_configured(settings, "ftp") ? "configured" : "not set");
    // The mode follows from the effective user of the process writing the report, not from a
    // setting.
    std::fprintf(out, "FTP user: %s\nFTP mode: %s\n", settings.ftp_user,
                 ::geteuid() != 0 ? "current user; starting directory only, no chroot confinement"
                                  : "privileged; non-root target account and chroot required");
    std::fprintf(out, "FTP access: %s\n",
                 settings.ftp_auth == FtpAuth::anonymous ? "anonymous (no password)" : "password");
}

// Copies the mount lines of the user storage and /tmp, the places the
// servers write to.
void write_library(const Settings& settings, std::FILE* out)
{
    std::fprintf(out, text::kAutoRefreshLine,
                 settings.library_refresh == LibraryRefresh::automatic ? text::kAutoRefreshOn : text::kAutoRefreshOff);
    RefreshRecord record;
    char last[160];
    // Both branches fill last, so the line below is printed whether or not a record could be read.
    if (read_refresh_record(record))
        describe_refresh(record, last, sizeof last);
    else
        std::snprintf(last, sizeof last, "%s", text::kLastRefreshNever);
    std::fprintf(out, text::kLastRefreshLine, last);
}

void write_mounts(const char* mounts, std::FILE* out)
{
    // Without a readable mount table the report simply has no mount lines.
    UniqueFile file(std::fopen(mounts, "re"));
    if (!file)
        return;
    char line[kMountLineSize];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        std::size_t length = std::strlen(line);
        // False for a line cut at 8191 characters and also for a last line without a newline. The
        // end-of-file test below tells them apart, as only the cut line has a rest to skip.
        bool whole = length > 0 && line[length - 1] == '\n';
        // An over-long line is judged and shown by its first part only; its
        // rest must not pass for a line of its own.
        if (!whole && !std::feof(file.get()))
            for (int c = std::getc(file.get()); c != EOF && c != '\n'; c = std::getc(file.get())) {
            }
        // The blanks on both sides make the whole mount point match: "tmpfs /tmp tmpfs rw 0 0" is
        // kept, while a mount on /tmp/cache is not.
        if (std::strstr(line, " /mnt/ext1 ") == nullptr && std::strstr(line, " /tmp ") == nullptr)
            continue;
        // A line that kept its newline brings its own; for the others one is added so that the
        // next entry starts on a fresh line.
        std::fprintf(out, "Mount: %s%s", line, whole ? "" : "\n");
    }
}

}  // namespace

int write_doctor_report(const Settings& settings, std::FILE* out)
{
    return write_doctor_report(settings, out, "/proc/mounts");
}

// Takes the path of the mount table as a parameter, so the same report can be written from a table
// other than the system's.
int write_doctor_report(const Settings& settings, std::FILE* out, const char* mounts)
{
    write_system(out);
    write_account(out);
    std::fprintf(out, "Application: %s\nState: %s\n", settings.root, settings.state_dir);
    write_storage(settings, out);
    write_pseudo_terminals(out);
    write_networks(out);
    write_connection_address(settings, out);
    write_local_name(settings, out);
    // On -1 the sections above are already in the stream, so the caller is left with a partial
    // report.
    if (write_programs(settings, out) != 0)
        return -1;
    write_settings(settings, out);
    write_library(settings, out);
    write_login_report(settings, out);
    write_mounts(mounts, out);
    return 0;
}

}  // namespace qg
