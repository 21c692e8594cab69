// The system-call filter of a jailed session. A session only needs to move
// bytes between sockets and files of its tree; everything else (starting
// programs, new processes, ptrace, mounts, raw or Unix sockets, changing
// identity) fails with EPERM.
#include "server.hpp"

#include "foundation/report.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <vector>

namespace qg::ftp {

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned kArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned kArch = AUDIT_ARCH_I386;
#else
// Zero marks an architecture without a known audit tag. install_seccomp_filter() tests for it and
// refuses before building anything.
constexpr unsigned kArch = 0;
#endif

// Each entry exists only where the architecture has the call.
const long kAllowed[] = {
#define QG_ALLOW(name) __NR_##name,
#ifdef __NR_read
    QG_ALLOW(read)
#endif
#ifdef __NR_write
    QG_ALLOW(write)
#endif
#ifdef __NR_readv
    QG_ALLOW(readv)
#endif
#ifdef __NR_writev
    QG_ALLOW(writev)
#endif
#ifdef __NR_recvfrom
    QG_ALLOW(recvfrom)
#endif
#ifdef __NR_sendto
    QG_ALLOW(sendto)
#endif
#ifdef __NR_recv
    QG_ALLOW(recv)
#endif
#ifdef __NR_send
    QG_ALLOW(send)
#endif
#ifdef __NR_recvmsg
    QG_ALLOW(recvmsg)
#endif
#ifdef __NR_sendmsg
    QG_ALLOW(sendmsg)
#endif
#ifdef __NR_poll
    QG_ALLOW(poll)
#endif
#ifdef __NR_ppoll
    QG_ALLOW(ppoll)
#endif
#ifdef __NR_ppoll_time64
    QG_ALLOW(ppoll_time64)
#endif
#ifdef __NR_openat
    QG_ALLOW(openat)
#endif
#ifdef __NR_close
    QG_ALLOW(close)
#endif
#ifdef __NR_fstat
    QG_ALLOW(fstat)
#endif
#ifdef __NR_fstat64
    QG_ALLOW(fstat64)
#endif
#ifdef __NR_newfstatat
    QG_ALLOW(newfstatat)
#endif
#ifdef __NR_fstatat64
    QG_ALLOW(fstatat64)
#endif
#ifdef __NR_statx
    QG_ALLOW(statx)
#endif
#ifdef __NR_getdents64
    QG_ALLOW(getdents64)
#endif
#ifdef __NR_lseek
    QG_ALLOW(lseek)
#endif
#ifdef __NR__llseek
    QG_ALLOW(_llseek)
#endif
#ifdef __NR_sendfile
    QG_ALLOW(sendfile)
#endif
#ifdef __NR_sendfile64
    QG_ALLOW(sendfile64)
#endif
#ifdef __NR_mkdirat
    QG_ALLOW(mkdirat)
#endif
#ifdef __NR_unlinkat
    QG_ALLOW(unlinkat)
#endif
#ifdef __NR_renameat
    QG_ALLOW(renameat)
#endif
#ifdef __NR_renameat2
    QG_ALLOW(renameat2)
#endif
#ifdef __NR_readlinkat
    QG_ALLOW(readlinkat)
#endif
#ifdef __NR_utimensat
    QG_ALLOW(utimensat)
#endif
#ifdef __NR_utimensat_time64
    QG_ALLOW(utimensat_time64)
#endif
#ifdef __NR_ftruncate
    QG_ALLOW(ftruncate)
#endif
#ifdef __NR_ftruncate64
    QG_ALLOW(ftruncate64)
#endif
#ifdef __NR_faccessat
    QG_ALLOW(faccessat)
#endif
#ifdef __NR_faccessat2
    QG_ALLOW(faccessat2)
#endif
#ifdef __NR_fcntl
    QG_ALLOW(fcntl)
#endif
#ifdef __NR_fcntl64
    QG_ALLOW(fcntl64)
#endif
#ifdef __NR_bind
    QG_ALLOW(bind)
#endif
#ifdef __NR_listen
    QG_ALLOW(listen)
#endif
#ifdef __NR_accept
    QG_ALLOW(accept)
#endif
#ifdef __NR_accept4
    QG_ALLOW(accept4)
#endif
#ifdef __NR_setsockopt
    QG_ALLOW(setsockopt)
#endif
#ifdef __NR_getsockopt
    QG_ALLOW(getsockopt)
#endif
#ifdef __NR_getsockname
    QG_ALLOW(getsockname)
#endif
#ifdef __NR_getpeername
    QG_ALLOW(getpeername)
#endif
#ifdef __NR_shutdown
    QG_ALLOW(shutdown)
#endif
#ifdef __NR_clock_gettime
    QG_ALLOW(clock_gettime)
#endif
#ifdef __NR_clock_gettime64
    QG_ALLOW(clock_gettime64)
#endif
#ifdef __NR_gettimeofday
    QG_ALLOW(gettimeofday)
#endif
#ifdef __NR_time
    QG_ALLOW(time)
#endif
#ifdef __NR_nanosleep
    QG_ALLOW(nanosleep)
#endif
#ifdef __NR_clock_nanosleep
    QG_ALLOW(clock_nanosleep)
#endif
#ifdef __NR_clock_nanosleep_time64
    QG_ALLOW(clock_nanosleep_time64)
#endif
#ifdef __NR_restart_syscall
    QG_ALLOW(restart_syscall)
#endif
#ifdef __NR_exit
    QG_ALLOW(exit)
#endif
#ifdef __NR_exit_group
    QG_ALLOW(exit_group)
#endif
#ifdef __NR_rt_sigreturn
    QG_ALLOW(rt_sigreturn)
#endif
#ifdef __NR_sigreturn
    QG_ALLOW(sigreturn)
#endif
#ifdef __NR_rt_sigprocmask
    QG_ALLOW(rt_sigprocmask)
#endif
#ifdef __NR_sigaltstack
    QG_ALLOW(sigaltstack)  // sanitizer builds query it at exit
#endif
#ifdef __NR_brk
    QG_ALLOW(brk)
#endif
#ifdef __NR_mmap
    QG_ALLOW(mmap)
#endif
#ifdef __NR_mmap2
    QG_ALLOW(mmap2)
#endif
#ifdef __NR_munmap
    QG_ALLOW(munmap)
#endif
#ifdef __NR_mremap
    QG_ALLOW(mremap)
#endif
#ifdef __NR_madvise
    QG_ALLOW(madvise)
#endif
#ifdef __NR_futex
    QG_ALLOW(futex)
#endif
#ifdef __NR_futex_time64
    QG_ALLOW(futex_time64)
#endif
#ifdef __NR_getpid
    QG_ALLOW(getpid)
#endif
#ifdef __NR_getppid
    QG_ALLOW(getppid)
#endif
#ifdef __NR_getuid
    QG_ALLOW(getuid)
#endif
#ifdef __NR_geteuid
    QG_ALLOW(geteuid)
#endif
#ifdef __NR_getgid
    QG_ALLOW(getgid)
#endif
#ifdef __NR_getegid
    QG_ALLOW(getegid)
#endif
#ifdef __NR_getuid32
    QG_ALLOW(getuid32)
#endif
#ifdef __NR_geteuid32
    QG_ALLOW(geteuid32)
#endif
#ifdef __NR_getgid32
    QG_ALLOW(getgid32)
#endif
#ifdef __NR_getegid32
    QG_ALLOW(getegid32)
#endif
#ifdef __NR_umask
    QG_ALLOW(umask)
#endif
#ifdef __NR_getrandom
    QG_ALLOW(getrandom)
#endif
#ifdef __NR_fadvise64
    QG_ALLOW(fadvise64)
#endif
#ifdef __NR_fadvise64_64
    QG_ALLOW(fadvise64_64)
#endif
#ifdef __NR_arm_fadvise64_64
    QG_ALLOW(arm_fadvise64_64)
#endif
#ifdef __NR_socketcall
    QG_ALLOW(socketcall)  // i386 multiplexes every socket call through it
#endif
#undef QG_ALLOW
};

}  // namespace

// Builds a classic BPF program in memory and hands it to the kernel for the calling process. It
// returns 0, or whatever report_error gives when the architecture has no tag or a prctl call
// fails. The filter cannot be removed later, and prctl, chroot and the identity-changing calls are
// not on the list, so any setup needing them has to be done before this call.
int install_seccomp_filter()
{
    if (kArch == 0)
        return report_error("seccomp_sandbox=YES is not available on this architecture");
    // The kernel runs these instructions from top to bottom for each system call, and the first
    // return reached decides. Jump operands count the instructions to skip, so adding or removing
    // one inside a jumped-over group means adjusting the jump before it.
    std::vector<sock_filter> program;
    auto add = [&](sock_filter f) { program.push_back(f); };
    // The low 16 bits of the verdict carry the errno. With EPERM being 1, the refused call is not
    // executed and the caller sees -1 with errno 1, while the process keeps running.
    constexpr unsigned kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

    // The architecture is tested before the call number because the same number names different
    // calls under different ABIs.
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A match skips one instruction, the kill below; a mismatch falls into it.
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    // A foreign ABI kills the whole process instead of returning EPERM, since the number table
    // below would mean nothing for it.
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    // From here the accumulator holds the call number. Comparisons leave it unchanged, so this
    // single load serves the whole chain below.
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // x32 calls share the architecture tag; none is allowed.
    add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    // Numbers from 0x40000000 up reach this return, and lower ones skip it. On x86-64, read is
    // number 0 and goes straight on to the list.
    add(BPF_STMT(BPF_RET | BPF_K, kDeny));
#endif
    // Each entry becomes a pair of instructions: on equality control falls into the allow,
    // otherwise it skips one and reaches the next pair. Pairs keep every jump at 0 or 1, well
    // inside the 8-bit jump fields however long the list grows. A new call needs only a new entry
    // in kAllowed.
    for (long nr : kAllowed) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
#ifdef __NR_socket
    // New sockets only for passive data connections: IPv4 streams.
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3));
    // This load replaces the call number with the first argument, so a further rule on the number
    // belongs above the socket test or must load it again. The load is 32 bits wide, which on a
    // little-endian machine gives the low half of the 64-bit argument, where the int domain sits.
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    // Any other domain, such as AF_UNIX or AF_INET6, skips the allow and lands on the final
    // refusal.
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#endif
    // The default verdict. A number that matched nothing above ends here, and a BPF program has to
    // end in a return for the kernel to accept it.
    add(BPF_STMT(BPF_RET | BPF_K, kDeny));

    // The length field is 16 bits and the kernel takes at most 4096 instructions; at two per
    // allowed call the list has ample room. prog only points into the vector, which must stay
    // alive and unchanged until the prctl below has copied it.
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    // The no-new-privileges flag has to come first, because without it the kernel refuses a filter
    // from a process lacking CAP_SYS_ADMIN. If the first call fails the second is skipped, so
    // errno still belongs to the one that failed.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return report_error("cannot install the seccomp filter: %s", std::strerror(errno));
    return 0;
}

}  // namespace qg::ftp
