#!/usr/bin/env python3
"""Holds connections to an SSH server that never log in, from many source
addresses at once, the way a hostile client on the same network would, and
opens a new one whenever the server closes one:

  silent   connects and sends nothing;
  banner   sends its banner, then nothing;
  kex      sends its banner and the first packet of its key exchange, then
           nothing;
  trickle  sends its banner, then its key exchange one byte a second;
  keys     finishes the key exchange (curve25519-sha256), then nothing: no
           service or login request;
  guess    finishes the key exchange and asks to log in as the user running
           the crowd with wrong passwords, one after another, as long as the
           server answers;
  asking   finishes the key exchange and asks which login methods there are,
           again and again, twice a second, which costs it nothing.

    ssh_crowd.py PORT FIRST_ADDRESS ADDRESSES PER_ADDRESS SECONDS [SHAPE...]

Connects to 127.0.0.1:PORT from ADDRESSES consecutive IPv4 addresses
starting at FIRST_ADDRESS (loopback has all of 127.0.0.0/8), PER_ADDRESS
connections each, the shapes taken in turn (default: the first four), for
SECONDS at most. Prints "holding N" once every connection has been opened
once, and at the end how many connections it opened and the server closed,
then how many key exchanges it finished, the most connections it held
past the key exchange at once, the wrong passwords the server refused and
the processor time the crowd used.

One process with one selector holds them all: keys and guess need
python3-cryptography (X25519, AES-CTR), and only for their own work, so
that a crowd of thousands costs the machine little next to the server.
"""
import errno
import getpass
import hashlib
import hmac
import ipaddress
import os
import resource
import selectors
import signal
import socket
import struct
import sys
import time

SHAPES = ("silent", "banner", "kex", "trickle", "keys", "guess", "asking")
ASKING_PAUSE = 0.5
DEFAULT_SHAPES = SHAPES[:4]
BANNER = b"SSH-2.0-crowd\r\n"
# SSH message numbers
DISCONNECT, SERVICE_REQUEST, SERVICE_ACCEPT, KEXINIT, NEWKEYS = 1, 5, 6, 20, 21
ECDH_INIT, ECDH_REPLY = 30, 31
USERAUTH_REQUEST, USERAUTH_FAILURE, USERAUTH_SUCCESS = 50, 51, 52
RECONNECT_PAUSE = 0.05  # keeps a refused address from spinning the processor


def name_list(names):
    data = ",".join(names).encode()
    return struct.pack(">I", len(data)) + data


def kexinit_payload():
    """A KEXINIT offering what every server has."""
    payload = bytes([KEXINIT]) + os.urandom(16)
    for names in (["curve25519-sha256"], ["ssh-ed25519"], ["aes128-ctr"], ["aes128-ctr"], ["hmac-sha2-256"],
                  ["hmac-sha2-256"], ["none"], ["none"], [], []):
        payload += name_list(names)
    return payload + bytes([0]) + struct.pack(">I", 0)


def plain_packet(payload):
    padding = 8 - (len(payload) + 5) % 8
    padding += 8 if padding < 4 else 0
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding)


def kexinit_packet():
    return plain_packet(kexinit_payload())


def string(data):
    return struct.pack(">I", len(data)) + data


def mpint(data):
    value = data.lstrip(b"\0")
    if value and value[0] & 0x80:
        value = b"\0" + value
    return string(value)


def strings(data, count):
    """The first count SSH strings of data."""
    out = []
    for _ in range(count):
        size = struct.unpack(">I", data[:4])[0]
        out.append(data[4:4 + size])
        data = data[4 + size:]
    return out


class Exchange:
    """The client's side of a real curve25519-sha256 key exchange, then,
    for guess, the aes128-ctr + hmac-sha2-256 transport it keys. The server's
    host key signature is not checked: the server cannot tell, and a
    hostile client has no reason to."""

    def __init__(self, kexinit):
        self.private = self.public = None
        self.kexinit = kexinit
        self.banner = None
        self.server_kexinit = None
        self.hash = None
        self.secret = None
        self.incoming = b""
        self.sent = 0  # packets sent: the MAC's sequence number
        self.encryptor = self.decryptor = None
        self.mac_key = None
        self.length = None  # the decrypted length of the packet being read

    def offer(self):
        """The client's key share, made only once the server has answered,
        so that connections the server closes at once cost nothing."""
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        self.private = X25519PrivateKey.generate()
        self.public = self.private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        return self.public

    def reply(self, payload):
        """The exchange hash and shared secret from the server's reply."""
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
        host_key, server_public, _signature = strings(payload[1:], 3)
        shared = self.private.exchange(X25519PublicKey.from_public_bytes(server_public))
        self.secret = mpint(shared)
        self.hash = hashlib.sha256(string(BANNER.rstrip()) + string(self.banner) + string(self.kexinit) +
                                   string(self.server_kexinit) + string(host_key) + string(self.public) +
                                   string(server_public) + self.secret).digest()

    def key(self, letter):
        return hashlib.sha256(self.secret + self.hash + letter + self.hash).digest()

    def encrypt(self):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        self.encryptor = Cipher(algorithms.AES(self.key(b"C")[:16]), modes.CTR(self.key(b"A")[:16])).encryptor()
        self.decryptor = Cipher(algorithms.AES(self.key(b"D")[:16]), modes.CTR(self.key(b"B")[:16])).decryptor()
        self.mac_key = self.key(b"E")

    def packet(self, payload):
        if self.encryptor is None:
            data = plain_packet(payload)
        else:
            padding = 16 - (len(payload) + 5) % 16
            padding += 16 if padding < 4 else 0
            plain = struct.pack(">IB", len(payload) + padding + 1, padding) + payload + os.urandom(padding)
            data = self.encryptor.update(plain) + hmac.new(self.mac_key, struct.pack(">I", self.sent) + plain,
                                                           hashlib.sha256).digest()
        self.sent += 1
        return data

    def messages(self, data):
        """The server's messages (payloads) that data completes."""
        self.incoming += data
        out = []
        while True:
            if self.banner is None:
                end = self.incoming.find(b"\n")
                if end < 0:
                    return out
                line, self.incoming = self.incoming[:end].rstrip(b"\r"), self.incoming[end + 1:]
                if line.startswith(b"SSH-"):
                    self.banner = line
                continue
            if self.decryptor is None:
                if len(self.incoming) < 4:
                    return out
                size = struct.unpack(">I", self.incoming[:4])[0]
                if len(self.incoming) < 4 + size:
                    return out
                packet, self.incoming = self.incoming[4:4 + size], self.incoming[4 + size:]
            else:
                if self.length is None:
                    if len(self.incoming) < 16:
                        return out
                    self.first = self.decryptor.update(self.incoming[:16])
                    self.length = struct.unpack(">I", self.first[:4])[0]
                    self.incoming = self.incoming[16:]
                rest = self.length + 4 - 16
                if len(self.incoming) < rest + 32:
                    return out
                packet = (self.first + self.decryptor.update(self.incoming[:rest]))[4:]
                self.incoming = self.incoming[rest + 32:]  # the MAC is not checked
                self.length = None
            out.append(packet[1:len(packet) - packet[0]])


class Held:
    def __init__(self, source, shape):
        self.source = source
        self.shape = shape
        self.sock = None
        self.pending = b""
        self.burst = 0
        self.next_send = 0.0
        self.retry_at = 0.0
        self.exchange = None


def main():
    port, first, addresses, per_address, seconds = sys.argv[1:6]
    shapes = sys.argv[6:] or DEFAULT_SHAPES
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
    opened = closed = exchanged = refused = past_keys = most_past_keys = 0
    user = getpass.getuser().encode()
    announced = False
    # Only the connections with something to do are visited each turn, so
    # that thousands cost little while they wait.
    reopening = set(held)
    sending = set()
    end = time.monotonic() + float(seconds)
    stopping = []
    # Told to stop, it still prints what it did.
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))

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
        reopening.discard(h)
        opened += 1
        if h.shape in ("keys", "guess", "asking"):
            h.exchange = Exchange(kexinit_payload())
            h.pending = BANNER + h.exchange.packet(h.exchange.kexinit)
        else:
            h.pending = {"silent": b"", "banner": BANNER, "kex": BANNER + kexinit,
                         "trickle": BANNER + kexinit}[h.shape]
        h.burst = len(BANNER)
        h.next_send = time.monotonic()
        if h.pending:
            sending.add(h)
        selector.register(sock, selectors.EVENT_READ, h)

    def close_one(h):
        nonlocal closed, past_keys
        selector.unregister(h.sock)
        h.sock.close()
        h.sock = None
        if h.exchange is not None and h.exchange.encryptor is not None:
            past_keys -= 1
        h.exchange = None
        reopening.add(h)
        sending.discard(h)
        closed += 1
        h.retry_at = time.monotonic() + RECONNECT_PAUSE

    def guess(h):
        h.pending += h.exchange.packet(bytes([USERAUTH_REQUEST]) + string(user) + string(b"ssh-connection") +
                                       string(b"password") + bytes([0]) + string(os.urandom(9).hex().encode()))

    def ask(h):
        h.pending += h.exchange.packet(bytes([USERAUTH_REQUEST]) + string(user) + string(b"ssh-connection") +
                                       string(b"none"))

    def answer(h, data):
        """Takes the key exchange and the guessing one step further; False
        when the connection is to be closed."""
        nonlocal exchanged, refused, past_keys, most_past_keys
        x = h.exchange
        for message in x.messages(data):
            kind = message[0] if message else 0
            if kind == DISCONNECT or kind == USERAUTH_SUCCESS:
                return False
            if kind == KEXINIT and x.server_kexinit is None:
                x.server_kexinit = message
                h.pending += x.packet(bytes([ECDH_INIT]) + string(x.offer()))
            elif kind == ECDH_REPLY and x.hash is None:
                x.reply(message)
            elif kind == NEWKEYS and x.hash is not None and x.encryptor is None:
                h.pending += x.packet(bytes([NEWKEYS]))
                exchanged += 1
                past_keys += 1
                most_past_keys = max(most_past_keys, past_keys)
                x.encrypt()
                if h.shape in ("guess", "asking"):
                    h.pending += x.packet(bytes([SERVICE_REQUEST]) + string(b"ssh-userauth"))
            elif kind == SERVICE_ACCEPT:
                ask(h) if h.shape == "asking" else guess(h)
            elif kind == USERAUTH_FAILURE and h.shape == "asking":
                ask(h)
                h.next_send = time.monotonic() + ASKING_PAUSE
            elif kind == USERAUTH_FAILURE:
                refused += 1
                guess(h)
        return True

    while time.monotonic() < end and not stopping:
        now = time.monotonic()
        for h in [h for h in reopening if now >= h.retry_at]:
            open_one(h)
        for h in list(sending):
            if h.sock is None or not h.pending:
                sending.discard(h)
                continue
            if now >= h.next_send:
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
        try:
            events = selector.select(timeout=0.05)
        except InterruptedError:
            events = []
        for key, _ in events:
            h = key.data
            try:
                data = h.sock.recv(65536)
                if data and (h.exchange is None or answer(h, data)):
                    if h.pending:
                        sending.add(h)
                    continue
            except BlockingIOError:
                continue
            except (OSError, ValueError, struct.error):
                pass
            close_one(h)
    print(f"opened {opened}, closed by the server {closed}", flush=True)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(f"key exchanges finished {exchanged}, at most {most_past_keys} past the key exchange at once, "
          f"wrong passwords refused {refused}, processor {usage.ru_utime + usage.ru_stime:.1f} s", flush=True)


if __name__ == "__main__":
    main()
