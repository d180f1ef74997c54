#!/usr/bin/env python3
"""The far end of the bulk transfers of bench/compare.sh: an HTTP server
that serves one file (GET /blob, or its first N bytes with
GET /blob?bytes=N) and takes uploads (PUT or POST /sink),
answering with the SHA-256 of the bytes it received.

    transfer_server.py ADDRESS PORT FILE
"""
import hashlib
import http.server
import os
import socket
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.split("?")[0] == "/ping":
            return self.answer(b"pong\n")
        if self.path.split("?")[0] != "/blob":
            return self.answer(b"not found\n", 404)
        size = os.path.getsize(self.server.blob)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "bytes" in query:
            size = min(size, int(query["bytes"][0]))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(self.server.blob, "rb") as f:
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent

    def do_PUT(self):
        if self.path.split("?")[0] != "/sink":
            return self.answer(b"not found\n", 404)
        length = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        left = length
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        self.answer(f"{digest.hexdigest()} {length - left}\n".encode())

    do_POST = do_PUT

    def answer(self, body, code=200):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Many connections open at once (the 128 idle relays): the default
    # backlog of 5 would drop SYNs and turn set-up into retransmit waits.
    request_queue_size = 512

    def __init__(self, address, port, blob):
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.blob = blob
        super().__init__((address, port), Handler)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: transfer_server.py ADDRESS PORT FILE")
    Server(sys.argv[1], int(sys.argv[2]), sys.argv[3]).serve_forever()


if __name__ == "__main__":
    main()
