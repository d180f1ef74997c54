#!/usr/bin/env python3
"""The small client of bench/compare.sh: short requests, DNS and DNS over
HTTPS latency, and a set of long-lived idle connections. Run it inside the
client namespace; numbers go to stdout as "name value" lines.

    probe_client.py ttfb HOST PORT [--count N] [--concurrency C] [--proxy H:P]
        N requests (GET /, each on a new connection; through an HTTP proxy
        with CONNECT when given). Time to first byte: from the start of the
        connect to the first byte of the answer.
    probe_client.py dns SERVER [--count N]
        N queries over UDP, one at a time, each for a new name (no cache
        answers them); the first is "cold", the rest "warm".
    probe_client.py doh URL --proxy H:P --ca FILE [--count N]
        The same queries over one kept-alive DNS-over-HTTPS connection
        through the proxy; the first pays the CONNECT and TLS handshake.
    probe_client.py hold HOST PORT [--count N]
        Opens N connections, does one request on each, prints "ready N",
        then keeps them open until SIGTERM.
"""
import argparse
import asyncio
import random
import signal
import socket
import ssl
import statistics
import struct
import time
import urllib.parse


def quantiles(name, values):
    values = sorted(values)
    if not values:
        print(f"{name}_median nan\n{name}_p99 nan")
        return
    p99 = values[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]
    print(f"{name}_median {statistics.median(values) * 1000:.3f}")
    print(f"{name}_p99 {p99 * 1000:.3f}")


def split(hostport):
    host, _, port = hostport.rpartition(":")
    return host.strip("[]"), int(port)


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = head.split(b" ", 2)
    if len(status) < 2 or not status[1].startswith(b"2"):
        raise OSError(f"answer {head[:40]!r}")
    return head


async def open_through(host, port, proxy):
    if proxy is None:
        return await asyncio.open_connection(host, port)
    reader, writer = await asyncio.open_connection(*split(proxy))
    target = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    writer.write(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    await read_head(reader)
    return reader, writer


# ---------------------------------------------------------------- ttfb
async def one_request(host, port, proxy):
    start = time.perf_counter()
    reader, writer = await open_through(host, port, proxy)
    try:
        writer.write(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        first = await reader.read(1)
        if not first:
            raise OSError("no answer")
        took = time.perf_counter() - start
        while await reader.read(65536):
            pass
        return took
    finally:
        writer.close()


async def ttfb(args):
    times, errors = [], 0
    todo = iter(range(args.count))

    async def worker():
        nonlocal errors
        for _ in todo:
            try:
                times.append(await asyncio.wait_for(one_request(args.host, args.port, args.proxy), 30))
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                errors += 1

    await asyncio.gather(*(worker() for _ in range(args.concurrency)))
    quantiles("ttfb", times)
    print(f"errors {errors}")


# ---------------------------------------------------------------- dns
def query_bytes(qid, name):
    out = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0" + struct.pack(">HH", 1, 1)


def names(count):
    tag = f"{random.getrandbits(32):08x}"
    return [f"b{i}-{tag}.vardel.test" for i in range(count)]


def dns(args):
    times, errors = [], 0
    with socket.socket(socket.AF_INET6 if ":" in args.server else socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.connect((args.server, 53))
        for i, name in enumerate(names(args.count)):
            qid = (i + 1) & 0xFFFF
            start = time.perf_counter()
            s.send(query_bytes(qid, name))
            try:
                while True:
                    answer = s.recv(4096)
                    if len(answer) >= 2 and struct.unpack(">H", answer[:2])[0] == qid:
                        break
                times.append(time.perf_counter() - start)
            except socket.timeout:
                errors += 1
                times.append(None)
    report_dns(times, errors)


def report_dns(times, errors):
    cold = times[0] if times else None
    print(f"cold {cold * 1000:.3f}" if cold is not None else "cold nan")
    quantiles("warm", [t for t in times[1:] if t is not None])
    print(f"errors {errors}")


async def doh(args):
    url = urllib.parse.urlsplit(args.url)
    host, port = url.hostname, url.port or 443
    context = ssl.create_default_context(cafile=args.ca)
    times, errors = [], 0
    start = time.perf_counter()
    reader, writer = await open_through(host, port, args.proxy)
    await writer.start_tls(context, server_hostname=host)
    for i, name in enumerate(names(args.count)):
        if i:
            start = time.perf_counter()
        body = query_bytes(0, name)
        writer.write(
            f"POST {url.path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/dns-message\r\n"
            f"Accept: application/dns-message\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        try:
            head = await asyncio.wait_for(read_head(reader), 5)
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await reader.readexactly(length)
            times.append(time.perf_counter() - start)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            errors += 1
            break
    writer.close()
    report_dns(times, errors)


# ---------------------------------------------------------------- hold
async def hold(args):
    held = []

    async def open_one():
        reader, writer = await open_through(args.host, args.port, None)
        writer.write(f"GET /ping HTTP/1.1\r\nHost: {args.host}\r\n\r\n".encode())
        head = await read_head(reader)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
        held.append(writer)

    # One bound for the whole set: a connection stuck in its set-up must not
    # keep the others from being counted.
    tasks = [asyncio.ensure_future(open_one()) for _ in range(args.count)]
    _, pending = await asyncio.wait(tasks, timeout=40)
    for task in pending:
        task.cancel()
    print(f"ready {len(held)} failed {args.count - len(held)}", flush=True)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    for writer in held:
        writer.close()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("ttfb")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--count", type=int, default=500)
    p.add_argument("--concurrency", type=int, default=1)
    p.add_argument("--proxy")
    p = sub.add_parser("dns")
    p.add_argument("server")
    p.add_argument("--count", type=int, default=51)
    p = sub.add_parser("doh")
    p.add_argument("url")
    p.add_argument("--proxy", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--count", type=int, default=51)
    p = sub.add_parser("hold")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--count", type=int, default=128)
    args = parser.parse_args()
    if args.command == "dns":
        dns(args)
    elif args.command == "ttfb":
        asyncio.run(ttfb(args))
    elif args.command == "doh":
        asyncio.run(doh(args))
    else:
        asyncio.run(hold(args))


if __name__ == "__main__":
    main()
