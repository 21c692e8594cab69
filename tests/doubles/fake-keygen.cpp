// Stands in for dropbearkey when the SSH service creates its host key:
// "-t ed25519 -f PATH" writes a small key file. FAKE_KEYGEN_FAIL makes it
// fail, FAKE_KEYGEN_COUNT names a file that gets one line per run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (const char* count = std::getenv("FAKE_KEYGEN_COUNT")) {
        int fd = ::open(count, O_WRONLY | O_CREAT | O_APPEND, 0600);
        ssize_t ignored = ::write(fd, "run\n", 4);
        (void)ignored;
        ::close(fd);
    }
    if (std::getenv("FAKE_KEYGEN_FAIL") != nullptr)
        return 1;
    if (argc != 5 || std::strcmp(argv[1], "-t") != 0 || std::strcmp(argv[2], "ed25519") != 0 ||
        std::strcmp(argv[3], "-f") != 0)
        return 2;
    int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return 1;
    const char key[] = "fake ed25519 host key\n";
    bool ok = ::write(fd, key, sizeof key - 1) == static_cast<ssize_t>(sizeof key - 1);
    return ::close(fd) == 0 && ok ? 0 : 1;
}
