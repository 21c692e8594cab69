// Feeds arbitrary bytes to the SFTP engine as the stream of requests that
// follows the client's INIT, cut into packets the way the connection cuts
// them. Requests really open, write, rename and remove files, so the target
// first shuts itself into a small private file system (a user and mount
// namespace, a size-limited tmpfs and chroot) that holds only the fuzzer's
// own folders besides: nothing it does can reach the machine's files.
#include "sftp_server.hpp"
#include "support/namespaces.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qg::ssh::sftp;

namespace {

[[noreturn]] void give_up(const char* what)
{
    std::fprintf(stderr, "sftp_request: cannot %s: %d\n", what, errno);
    std::_Exit(1);
}

// Makes dir (absolute) inside the new root, one level at a time.
void make_path(const std::string& root, const std::string& dir)
{
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        ::mkdir((root + dir.substr(0, slash)).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

// libFuzzer reads and writes the folders named on its command line and the
// current folder: they are carried into the new root at their paths (the
// run script names them all by absolute paths).
void enter_private_root(int argc, char** argv)
{
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        give_up("find the current folder");
    // The sanitizers' exit checks read /proc.
    std::vector<std::string> keep{cwd, "/proc"};
    for (int i = 1; i < argc; ++i) {
        char path[PATH_MAX];
        struct stat st;
        if (argv[i][0] != '-' && ::realpath(argv[i], path) != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            keep.emplace_back(path);
    }
    if (!fuzz::enter_namespaces(CLONE_NEWNS))
        give_up("enter a user and mount namespace");
    const std::string root = "/mnt";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("fuzz", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,nr_inodes=4096") != 0)
        give_up("make a private root");
    for (const std::string& dir : keep) {
        make_path(root, dir);
        if (::mount(dir.c_str(), (root + dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            give_up("carry a folder into the private root");
    }
    // The connection works in the account's home: relative names start there.
    if (::chdir(root.c_str()) != 0 || ::chroot(".") != 0 || ::mkdir("/home", 0755) != 0 || ::chdir("/home") != 0)
        give_up("enter the private root");
    ::mkdir("/home/books", 0755);
    int fd = ::open("/home/books/novel.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, "chapter one\n", 12);
        ::close(fd);
    }
    ::symlink("books/novel.txt", "/home/link");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    enter_private_root(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Server server("/home");
    std::string reply;
    static const std::string kInit("\0\0\0\x05\x01\0\0\0\x03", 9);
    if (!server.handle(kInit, reply))
        std::abort();
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    for (;;) {
        long length = complete_packet(stream);
        if (length <= 0)
            break;
        reply.clear();
        if (!server.handle(stream.substr(0, static_cast<std::size_t>(length)), reply))
            break;
        // Every reply is one whole packet or several.
        for (std::string_view rest = reply; !rest.empty();) {
            long reply_length = complete_packet(rest);
            if (reply_length <= 0)
                std::abort();
            rest.remove_prefix(static_cast<std::size_t>(reply_length));
        }
        stream.remove_prefix(static_cast<std::size_t>(length));
    }
    return 0;
}
