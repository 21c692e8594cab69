#!/usr/bin/env python3
"""Holds connections to an SSH server that never log in, from many source
addresses at once, the way a hostile client on the same network would, and
opens a new one whenever the server closes one:

  silent   connects and sends nothing;
  banner   sends its banner, then nothing;
  kex      sends its banner and the first packet of its key exchange, then
           nothing;
  trickle  sends its banner, then its key exchange one byte a second.

    ssh_crowd.py PORT FIRST_ADDRESS ADDRESSES PER_ADDRESS SECONDS [SHAPE...]

Connects to 127.0.0.1:PORT from ADDRESSES consecutive IPv4 addresses
starting at FIRST_ADDRESS (loopback has all of 127.0.0.0/8), PER_ADDRESS
connections each, the shapes taken in turn (default: all four), for
SECONDS at most. Prints "holding N" once every connection has been opened
once, and at the end how many connections it opened and the server closed.
"""
import errno
import ipaddress
import os
import resource
import selectors
import socket
import struct
import sys
import time

SHAPES = ("silent", "banner", "kex", "trickle")
BANNER = b"SSH-2.0-crowd\r\n"
RECONNECT_PAUSE = 0.05  # keeps a refused address from spinning the processor


def name_list(names):
    data = ",".join(names).encode()
    return struct.pack(">I", len(data)) + data


def kexinit_packet():
    """A well-formed KEXINIT offering what every server has."""
    payload = bytes([20]) + os.urandom(16)
    for names in (["curve25519-sha256"], ["ssh-ed25519"], ["aes128-ctr"], ["aes128-ctr"], ["hmac-sha2-256"],
                  ["hmac-sha2-256"], ["none"], ["none"], [], []):
        payload += name_list(names)
    payload += bytes([0]) + struct.pack(">I", 0)
    padding = 8 - (len(payload) + 5) % 8
    padding += 8 if padding < 4 else 0
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding)


class Held:
    def __init__(self, source, shape):
        self.source = source
        self.shape = shape
        self.sock = None
        self.pending = b""
        self.burst = 0
        self.next_send = 0.0
        self.retry_at = 0.0


def main():
    port, first, addresses, per_address, seconds = sys.argv[1:6]
    shapes = sys.argv[6:] or SHAPES
    for shape in shapes:
        if shape not in SHAPES:
            sys.exit(f"unknown shape {shape}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base = ipaddress.IPv4Address(first)
    held = [Held(str(base + a), shapes[(a * int(per_address) + i) % len(shapes)])
            for a in range(int(addresses)) for i in range(int(per_address))]
    selector = selectors.DefaultSelector()
    kexinit = kexinit_packet()
    opened = closed = 0
    announced = False
    end = time.monotonic() + float(seconds)

    def open_one(h):
        nonlocal opened
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((h.source, 0))
            sock.connect_ex(("127.0.0.1", int(port)))
        except OSError:
            sock.close()
            h.retry_at = time.monotonic() + RECONNECT_PAUSE
            return
        h.sock = sock
        opened += 1
        h.pending = {"silent": b"", "banner": BANNER, "kex": BANNER + kexinit,
                     "trickle": BANNER + kexinit}[h.shape]
        h.burst = len(BANNER)
        h.next_send = time.monotonic()
        selector.register(sock, selectors.EVENT_READ, h)

    def close_one(h):
        nonlocal closed
        selector.unregister(h.sock)
        h.sock.close()
        h.sock = None
        closed += 1
        h.retry_at = time.monotonic() + RECONNECT_PAUSE

    while time.monotonic() < end:
        now = time.monotonic()
        for h in held:
            if h.sock is None and now >= h.retry_at:
                open_one(h)
            if h.sock is not None and h.pending and now >= h.next_send:
                # The banner goes at once, a trickle's key exchange one
                # byte a second.
                chunk = h.pending[:h.burst] if h.shape == "trickle" else h.pending
                try:
                    sent = h.sock.send(chunk)
                except (BlockingIOError, OSError) as error:
                    if getattr(error, "errno", None) not in (errno.EAGAIN, errno.ENOTCONN):
                        close_one(h)
                    continue
                h.pending = h.pending[sent:]
                h.burst = max(h.burst - sent, 0) or 1
                if sent == len(chunk) and h.shape == "trickle" and len(chunk) == 1:
                    h.next_send = now + 1
        if not announced and opened >= len(held):
            print(f"holding {len(held)}", flush=True)
            announced = True
        for key, _ in selector.select(timeout=0.05):
            h = key.data
            try:
                if h.sock.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            close_one(h)
    print(f"opened {opened}, closed by the server {closed}", flush=True)


if __name__ == "__main__":
    main()
