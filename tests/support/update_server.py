#!/usr/bin/env python3
"""An HTTPS update server for tests and benches.

    update_server.py --address A --port P --cert CRT --key KEY \\
        --files DIR --routes FILE

Serves the files of DIR as the routes file says, re-reading it for every
request so a test can change what the next request gets. One route a line,
"PATH ACTION ARGUMENTS...", where PATH is the request's path without its
query:

    PATH file NAME [no-length] [rate=BYTES_PER_SECOND]
    PATH status CODE
    PATH redirect URL
    PATH loop                 redirects to itself (with a counter), forever

A path without a route gets 404. It prints "ready" once it listens, and
then "GET PATH" for every request it answers, on standard output.
"""

import argparse
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse

CHUNK = 1 << 20


def routes(path):
    table = {}
    with open(path) as lines:
        for line in lines:
            words = line.split()
            if len(words) >= 2:
                table[words[0]] = words[1:]
    return table


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        print("GET %s" % path, flush=True)
        route = routes(self.server.routes).get(path)
        if route is None:
            self.send_error(404)
            return
        action, arguments = route[0], route[1:]
        if action == "status":
            self.send_error(int(arguments[0]))
        elif action in ("redirect", "loop"):
            if action == "loop":
                query = urllib.parse.urlsplit(self.path).query
                count = int(query) + 1 if query.isdigit() else 1
                target = "%s?%d" % (path, count)
            else:
                target = arguments[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif action == "file":
            self.send_file(os.path.join(self.server.files, arguments[0]), arguments[1:])
        else:
            self.send_error(500)

    def send_file(self, name, options):
        with open(name, "rb") as source:
            body = source.read()
        rate = 0
        for option in options:
            if option.startswith("rate="):
                rate = int(option[5:])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "no-length" not in options:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if rate == 0:
                view = memoryview(body)
                for at in range(0, len(body), CHUNK):
                    self.wfile.write(view[at:at + CHUNK])
                return
            # A tenth of the rate ten times a second; at least a byte.
            step = max(1, rate // 10)
            pause = step / rate
            for at in range(0, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread, so a client that
        # refuses the certificate holds up nobody else.
        try:
            secured = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("TLS %s" % getattr(error, "reason", error), flush=True)
            return
        try:
            self.RequestHandlerClass(secured, client_address, self)
        finally:
            try:
                secured.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--routes", required=True)
    options = parser.parse_args()

    server = Server((options.address, options.port), Handler)
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(options.cert, options.key)
    server.files = options.files
    server.routes = options.routes
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
