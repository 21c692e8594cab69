// Feeds arbitrary bytes to the FTP server's control connection reader as a
// client would send them, splits every line into command and argument, and
// walks each argument as a path through a tree that holds a hidden
// installation: no line may break the reader, and no path may reach the
// installation or its siblings.
#include "control.hpp"
#include "tree.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qg::ftp;
using namespace qg::servers;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::string top;
HiddenTree hidden;

Identity identity_at(const std::string& path)
{
    struct stat st {};
    require(::stat(path.c_str(), &st) == 0);
    return identity_of(st);
}

void remove_scratch() { fs::remove_all(fs::path(top).parent_path()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/qg-fuzz-ftp-XXXXXX";
    require(::mkdtemp(pattern) != nullptr);
    top = std::string(pattern) + "/root";
    std::string share = top + "/system/share";
    for (const char* dir : {"/quillgate/bin", "/quillgate/state", "/quillgate-ota-old/bin", "/library"})
        fs::create_directories(share + dir);
    fs::create_symlink("../..", share + "/library/up");
    fs::create_symlink("/system/share", top + "/share-link");
    hidden.active = true;
    hidden.tree = identity_at(share + "/quillgate");
    hidden.parent = identity_at(share);
    hidden.base = "quillgate";
    hidden.parent_path = qg::path_components(share);
    for (fs::path dir = share; dir != dir.root_path(); dir = dir.parent_path())
        hidden.ancestors.push_back(identity_at(dir));
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int ends[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    int buffer = static_cast<int>(size) + 4096;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(ends[1], data + sent, size - sent, MSG_DONTWAIT);
        if (n <= 0)
            break;  // what does not fit is simply not sent
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);

    Tree tree;
    require(tree.open(top, top, "/", hidden) == 0);
    Control control(ends[0], 1);
    std::string line, word, argument;
    while (control.read_line(line) == Control::Read::line) {
        split_command(line, word, argument);
        require(word == upper_ascii(word));
        for (Tree::Last last : {Tree::Last::follow, Tree::Last::nofollow}) {
            Entry entry;
            if (tree.resolve(argument, last, entry) != 0)
                continue;
            require(!entry.path.empty() && entry.path.front() == '/');
            require(!entry.exists() || identity_of(entry.st) != hidden.tree);
            require(!tree.reaches_hidden(argument));
        }
        if (word == "CWD")
            tree.change_dir(argument);
        // Replies (for over-long lines) must not fill the socket.
        char drain[4096];
        while (::recv(ends[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
