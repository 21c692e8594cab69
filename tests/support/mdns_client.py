#!/usr/bin/python3
"""A computer on the reader's network, asking over multicast DNS (zeroconf).

  mdns_client.py ADDRESS browse TYPE        one line per service found:
                                            "NAME PORT HOST ADDRESS TXT"
  mdns_client.py ADDRESS resolve HOST       the host's IPv4 addresses, one a line
  mdns_client.py ADDRESS watch TYPE         "added NAME" / "removed NAME" as they happen
  mdns_client.py ADDRESS connect HOST PORT  resolves HOST, then carries standard
                                            input and output over TCP (ssh's ProxyCommand)

ADDRESS is the client's own interface address. Every question waits a few
seconds at most; a name that does not answer prints nothing.
"""
import os
import select
import socket
import sys
import time

import zeroconf
from zeroconf import const

WAIT = 4.0


def browse(zc, kind):
    found = []
    browser = zeroconf.ServiceBrowser(
        zc, kind + ".local.", handlers=[lambda zeroconf, service_type, name, state_change: found.append(name)])
    time.sleep(2.0)
    browser.cancel()
    for name in sorted(set(found)):
        info = zc.get_service_info(kind + ".local.", name, timeout=int(WAIT * 1000))
        if info is None:
            continue
        txt = ",".join(k.decode() + "=" + (v or b"").decode() for k, v in sorted(info.properties.items()))
        addresses = ",".join(sorted(socket.inet_ntoa(a) for a in info.addresses))
        print(name, info.port, info.server, addresses, txt or "-", flush=True)


def resolve(zc, host):
    name = host.rstrip(".") + "."
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        out = zeroconf.DNSOutgoing(const._FLAGS_QR_QUERY)
        out.add_question(zeroconf.DNSQuestion(name, const._TYPE_A, const._CLASS_IN))
        zc.send(out)
        time.sleep(0.5)
        records = zc.cache.get_all_by_details(name, const._TYPE_A, const._CLASS_IN)
        if records:
            return sorted({socket.inet_ntoa(r.address) for r in records})
    return []


def watch(zc, kind):
    def changed(zeroconf, service_type, name, state_change):
        print(state_change.name.lower(), name, flush=True)
    zeroconf.ServiceBrowser(zc, kind + ".local.", handlers=[changed])
    time.sleep(60)


def connect(zc, host, port):
    addresses = resolve(zc, host)
    if not addresses:
        sys.exit("mdns_client: cannot resolve " + host)
    sock = socket.create_connection((addresses[0], int(port)), timeout=WAIT)
    sock.settimeout(None)
    sources = [0, sock]
    while True:
        ready, _, _ = select.select(sources, [], [])
        if 0 in ready:
            data = os.read(0, 65536)
            if data:
                sock.sendall(data)
            else:
                sock.shutdown(socket.SHUT_WR)
                sources.remove(0)
        if sock in ready:
            data = sock.recv(65536)
            if not data:
                return
            while data:
                data = data[os.write(1, data):]


def main():
    own, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    zc = zeroconf.Zeroconf(interfaces=[own])
    try:
        if command == "browse":
            browse(zc, *args)
        elif command == "resolve":
            for address in resolve(zc, *args):
                print(address, flush=True)
        elif command == "watch":
            watch(zc, *args)
        elif command == "connect":
            connect(zc, *args)
    finally:
        zc.close()


main()
