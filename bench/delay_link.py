"""A point-to-point link with a fixed delay between two network namespaces,
for the benches (the kernel has tbf for the rate, but no netem for the
delay):

    python3 delay_link.py DELAY_MS NAME_A NETNS_A NAME_B NETNS_B

makes the tun device NAME_A in the network namespace NETNS_A (a path such
as /proc/PID/ns/net) and NAME_B in NETNS_B, prints "ready" once both exist,
and from then on writes every packet that leaves one device into the other
DELAY_MS later, in order, until it is stopped. Addresses, routes and a
qdisc are the caller's: "ip addr add A peer B dev NAME_A", "tc qdisc add
dev NAME_A root tbf ...". Each direction gets the whole delay, so the round
trip is twice DELAY_MS. Root only (it opens /dev/net/tun and enters the
namespaces).
"""
import collections
import ctypes
import fcntl
import os
import select
import signal
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def enter(namespace):
    fd = os.open(namespace, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            sys.exit(f"delay_link: cannot enter {namespace}: {os.strerror(ctypes.get_errno())}")
    finally:
        os.close(fd)


def tun(name, namespace):
    """The device's file descriptor; the device lives in namespace, and
    goes away with the descriptor."""
    enter(namespace)
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: delay_link.py DELAY_MS NAME_A NETNS_A NAME_B NETNS_B")
    delay = float(sys.argv[1]) / 1000
    home = "/proc/self/ns/net"
    own = os.open(home, os.O_RDONLY | os.O_CLOEXEC)
    a = tun(sys.argv[2], sys.argv[3])
    b = tun(sys.argv[4], sys.argv[5])
    if libc.setns(own, CLONE_NEWNET) != 0:
        sys.exit("delay_link: cannot return to its own namespace")
    os.close(own)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # Packets in flight, oldest first, as (due time, packet), by the
    # descriptor they go out of. A fixed delay keeps each queue in order.
    towards = {a: collections.deque(), b: collections.deque()}
    other = {a: b, b: a}
    poller = select.epoll()
    poller.register(a, select.EPOLLIN)
    poller.register(b, select.EPOLLIN)
    print("ready", flush=True)
    while True:
        now = time.monotonic()
        due = min((q[0][0] for q in towards.values() if q), default=None)
        timeout = -1 if due is None else max(0.0, due - now)
        for fd, _ in poller.poll(timeout):
            arrived = time.monotonic() + delay
            queue = towards[other[fd]]
            # Everything waiting now, not one packet per wake-up.
            while True:
                try:
                    queue.append((arrived, os.read(fd, 65536)))
                except BlockingIOError:
                    break
        now = time.monotonic()
        for fd, queue in towards.items():
            while queue and queue[0][0] <= now:
                try:
                    os.write(fd, queue.popleft()[1])
                except OSError:
                    # A device that cannot take a packet drops it, as a
                    # full link would.
                    pass


if __name__ == "__main__":
    main()
