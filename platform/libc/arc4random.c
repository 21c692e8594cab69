/*
 * arc4random for builds aimed at the reader. The static libstdc++ we link
 * refers to it (std::random_device), and glibc has it only since 2.36; with
 * this definition the programs keep to the oldest C library the toolchain
 * can target. It never returns anything but kernel randomness: getrandom,
 * or /dev/urandom on kernels without that call, and it stops the program
 * when neither answers, as glibc's own does.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

static int from_urandom(uint32_t* value)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got;
    do
        got = read(fd, value, sizeof *value);
    while (got < 0 && errno == EINTR);
    close(fd);
    return got == (ssize_t)sizeof *value ? 0 : -1;
}

uint32_t arc4random(void)
{
    uint32_t value;
    for (;;) {
        ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == (ssize_t)sizeof value)
            return value;
        if (got < 0 && errno == EINTR)
            continue;
        if (from_urandom(&value) == 0)
            return value;
        abort();
    }
}
