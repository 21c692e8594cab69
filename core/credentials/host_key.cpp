/*
 * Runs the dropbearkey program on the stored host key, and either lets its report go to the
 * caller's output or captures it through a pipe. host_key_fingerprint builds on the capture: it
 * first checks that the paths fit and the key is readable, then has read_host_public_key fill a
 * local buffer and cuts the fingerprint out of that text.
 */
#include "credentials/host_key.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace qg {

namespace {

constexpr char kKeyFile[] = "host_ed25519";
constexpr std::size_t kReadPiece = 1024;

struct KeyToolPaths {
    char program[kPathSize];
    char key[kPathSize];
};

int build_paths(const Settings& settings, KeyToolPaths& paths)
{
    if (join_path(paths.program, settings.root, "bin/dropbearkey") != 0 ||
        join_path(paths.key, settings.state_dir, kKeyFile) != 0)
        return -1;
    return 0;
}

// The key tool's report on the host key: "-y -f KEY".
struct KeyToolCommand {
    // exec takes pointers to non-const char, so the options are writable members rather than
    // literals.
    char yes[3] = "-y";
    char file[3] = "-f";
    char* argv[5];

    // argv points into this object and into paths, so both must stay in place until the exec. A
    // copy would still point at the first object.
    explicit KeyToolCommand(KeyToolPaths& paths) : argv{paths.program, yes, file, paths.key, nullptr} {}
};

}  // namespace

int print_fingerprint(const Settings& settings)
{
    KeyToolPaths paths;
    if (build_paths(settings, paths) != 0)
        return -1;
    KeyToolCommand command(paths);
    return run_child(command.argv);
}

int read_host_public_key(const Settings& settings, char* buffer, std::size_t size)
{
    if (size == 0)
        return -1;
    buffer[0] = '\0';
    KeyToolPaths paths;
    if (build_paths(settings, paths) != 0)
        return -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);

    pid_t pid = ::fork();
    if (pid == 0) {
        reader.reset();
        if (!install_as(writer.get(), STDOUT_FILENO))
            ::_exit(126);
        // If the pipe end already has the number of standard output, closing it would take away
        // the program's output, so only the ownership is dropped.
        if (writer.get() == STDOUT_FILENO)
            writer.release();
        writer.reset();
        KeyToolCommand command(paths);
        exec_child(command.argv);
    }
    // The parent's copy of the write end has to go, or the loop below would never see the end of
    // the output.
    writer.reset();
    if (pid < 0)
        return -1;

    std::size_t used = 0;
    char piece[kReadPiece];
    for (;;) {
        ssize_t got = ::read(reader.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // One byte is kept for the terminator. With a size of 1024 and 1000 bytes used, room is
        // 23, so a piece of 100 bytes adds 23 and later pieces add none.
        std::size_t room = size - 1 - used;
        std::size_t take = static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
        std::memcpy(buffer + used, piece, take);
        used += take;
    }
    buffer[used] = '\0';
    // Closed before the wait: after a read error the program may still be writing, and without a
    // reader its writes fail instead of blocking.
    reader.reset();
    return wait_child_success(pid);
}

void host_key_fingerprint(const Settings& settings, std::span<char, kFingerprintTextSize> text)
{
    // Nothing may be reported from here, so both paths are checked before
    // read_host_public_key would build them.
    char key[kPathSize];
    char program[kPathSize];
    if (!fits_path(key, settings.state_dir, kKeyFile) || !fits_path(program, settings.root, "bin/dropbearkey"))
        return;
    if (::access(key, R_OK) != 0)
        return;
    char output[1024];
    if (read_host_public_key(settings, output, sizeof output) != 0)
        return;
    std::string_view found(output);
    std::size_t start = found.find("SHA256:");
    if (start == std::string_view::npos)
        return;
    found.remove_prefix(start);
    found = found.substr(0, found.find_first_of("\r\n"));
    // At most 127 characters remain, so the terminator fits.
    found = found.substr(0, text.size() - 1);
    std::memcpy(text.data(), found.data(), found.size());
    text[found.size()] = '\0';
}

}  // namespace qg
