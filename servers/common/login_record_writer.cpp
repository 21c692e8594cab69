#include "login_record_writer.hpp"

#include "record_lock.hpp"

#include "foundation/files.hpp"
#include "foundation/report.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::servers {

namespace {

// Shared by every process of the server after fork; -1 without a record.
int record_fd = -1;

bool lock(short type) { return lock_whole_file(record_fd, type); }

// lseek and read or write, not pread or pwrite: the sandbox allows only
// these. The offset is shared, but only the lock holder moves it.
bool read_record(LoginRecord& record)
{
    if (::lseek(record_fd, 0, SEEK_SET) != 0)
        return false;
    std::size_t done = 0;
    auto* bytes = reinterpret_cast<char*>(&record);
    while (done < sizeof record) {
        ssize_t got = ::read(record_fd, bytes + done, sizeof record - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return valid_login_record(record);
}

bool write_record(const LoginRecord& record)
{
    return ::lseek(record_fd, 0, SEEK_SET) == 0 && qg::write_all(record_fd, &record, sizeof record);
}

template <typename Change>
void change_record(Change change)
{
    if (record_fd < 0 || !lock(F_WRLCK))
        return;
    LoginRecord record;
    // A file cut short or of another version starts again empty.
    if (!read_record(record))
        clear_login_record(record);
    change(record);
    write_record(record);
    lock(F_UNLCK);
}

}  // namespace

void printable_copy(char* field, std::size_t size, std::string_view text)
{
    if (size == 0)
        return;
    std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        field[i] = c >= 0x20 && c < 0x7f && c != '"' ? c : '?';
    }
    std::memset(field + length, 0, size - length);
}

int open_login_record()
{
    const char* path = std::getenv(kLoginRecordVariable);
    if (path == nullptr || path[0] == '\0')
        return 0;
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return report_error("cannot open the login record %s: %s", path, std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return report_error("the login record %s is not a file of this account", path);
    }
    // Above the standard streams, which the server may still replace.
    if (fd <= STDERR_FILENO) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        if (moved < 0)
            return report_error("cannot open the login record %s: %s", path, std::strerror(errno));
        fd = moved;
    }
    close_login_record();
    record_fd = fd;
    // Written at once, so that a server that refused nobody yet shows so.
    change_record([](LoginRecord&) {});
    return 0;
}

void close_login_record()
{
    if (record_fd >= 0)
        ::close(record_fd);
    record_fd = -1;
}

LoginEntry login_entry(std::string_view address, std::string_view account, LoginMethod method, RefusalReason reason)
{
    LoginEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.time = static_cast<std::int64_t>(std::time(nullptr));
    entry.method = method;
    entry.reason = reason;
    set_field(entry.address, address);
    set_field(entry.account, account);
    return entry;
}

void record_refusal(const LoginEntry& refusal)
{
    change_record([&](LoginRecord& record) { note_refusal(record, refusal); });
}

void record_login(const LoginEntry& login)
{
    change_record([&](LoginRecord& record) { note_login(record, login); });
}

}  // namespace qg::servers
