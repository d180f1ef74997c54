#!/usr/bin/env python3
"""An upload whose bytes are checked at the far end, for the tests and the
demo on the test network:

  transfer.py sink HOST PORT          accepts one connection: an 8-byte
                                      big-endian length, then that many bytes;
                                      answers "SHA256-HEX COUNT" and ends
  transfer.py upload HOST PORT FILE   sends FILE so, prints the answer

The length comes first because a proxy may not carry a half-close.
"""
import hashlib
import os
import socket
import sys


def sink(host, port):
    """Accepts one connection: an 8-byte big-endian length, then that many
    bytes; answers their hex SHA-256 and count. The length comes first
    because a proxy may not carry a half-close."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as srv:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((host, port))
        srv.listen(1)
        srv.settimeout(600)
        conn, _ = srv.accept()
        with conn:
            conn.settimeout(120)
            header = b""
            while len(header) < 8:
                chunk = conn.recv(8 - len(header))
                if not chunk:
                    return 1
                header += chunk
            left = int.from_bytes(header, "big")
            h, n = hashlib.sha256(), 0
            while n < left:
                chunk = conn.recv(min(1 << 16, left - n))
                if not chunk:
                    break
                h.update(chunk)
                n += len(chunk)
            conn.sendall(("%s %d\n" % (h.hexdigest(), n)).encode())
    return 0


def upload(host, port, path):
    """Sends the file's length and bytes, prints the sink's answer."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s, open(path, "rb") as f:
        s.settimeout(120)
        s.connect((host, port))
        s.sendall(os.path.getsize(path).to_bytes(8, "big"))
        while True:
            chunk = f.read(1 << 16)
            if not chunk:
                break
            s.sendall(chunk)
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
    print(answer.decode().strip())
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "sink":
        return sink(sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) == 5 and sys.argv[1] == "upload":
        return upload(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
