#!/usr/bin/env python3
"""A SYN flood into the tunnel that never answers: COUNT connection
attempts from spoofed documentation-range sources (198.51.100.64/26, one
source port each) to a few documentation-range ports, sent at once, then
LISTEN seconds of watching. The SYN-ACKs that come back out of the TUN are
counted on the link itself; since the sources are no address of this
namespace (which does not forward), nothing here answers them. Meanwhile it
samples the resident memory of WATCH-PID.

Each attempt is sent once, all in one burst. The stack answers each SYN it
reads (a full backlog gives way to the newer SYN), so the distinct
connections answered say little about how many it holds; but a half-open
connection it holds sends its SYN-ACK again after its retransmission
timeout (3 s) until its SYN-RCVD timeout (20 s), while one it dropped
falls silent. With no SYN after the burst, the number it holds only falls
from the burst's end on, so within LISTEN (over 3 s, under 20 s) the
distinct connections whose SYN-ACK came again are the most it held at one
time. (Its resets of dropped ones are no measure: the stack drops packets
a full output queue cannot take, and a reset is never resent.)

Prints "burst sent" after the burst, then one JSON line of figures: sent,
synack_tuples (distinct connections answered), half_open_held (distinct
connections whose SYN-ACK came again), synacks (packets, with the stack's
retransmissions), rsts, rss_peak_kib.

  syn_flood.py --iface vardel0 --count 1000 --listen 15 --watch-pid PID
"""
import argparse
import ipaddress
import json
import select
import socket
import struct
import time

ETH_P_ALL = 0x0003
SYN, RST, ACK = 0x02, 0x04, 0x10
TARGETS = [("203.0.113.2", 80), ("203.0.113.2", 443), ("203.0.113.80", 80), ("203.0.113.81", 8080)]
SOURCE_NET = ipaddress.ip_network("198.51.100.64/26")


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def syn(src: str, sport: int, dst: str, dport: int, seq: int) -> bytes:
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, SYN, 64240, 0, 0)
    tcp = tcp[:16] + struct.pack("!H", checksum(s + d + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, s, d)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp


def rss_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--iface", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--listen", type=float, default=15)
    ap.add_argument("--watch-pid", type=int, default=0)
    a = ap.parse_args()
    if not 0 < a.count <= 60000 or not 3 < a.listen < 20:
        ap.error("--count 1..60000, --listen over 3 s and below 20 s")

    sources = list(SOURCE_NET.hosts())
    flows = []  # (src, sport, dst, dport, seq)
    for i in range(a.count):
        dst, dport = TARGETS[i % len(TARGETS)]
        flows.append((str(sources[i % len(sources)]), 10000 + i, dst, dport, 0x1000 * (i + 1)))
    packets = [(syn(*f), f[2]) for f in flows]
    ours = {(f[0], f[1]) for f in flows}

    cap = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    cap.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    cap.bind((a.iface, ETH_P_ALL))
    out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    answered, held = set(), set()
    synacks, rsts, sent, rss_peak = 0, 0, 0, rss_kib(a.watch_pid)
    for pkt, dst in packets:
        try:
            out.sendto(pkt, (dst, 0))
            sent += 1
        except OSError:
            pass  # a full queue drops a SYN, as a link would
    print("burst sent", flush=True)
    start = next_sample = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= start + a.listen:
            break
        if a.watch_pid and now >= next_sample:
            rss_peak = max(rss_peak, rss_kib(a.watch_pid))
            next_sample = now + 0.2
        ready, _, _ = select.select([cap], [], [], 0.05)
        while ready:
            try:
                frame = cap.recv(128, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            if len(frame) < 40 or frame[0] >> 4 != 4 or frame[9] != 6:
                continue
            ihl = (frame[0] & 0xF) * 4
            src, dst = socket.inet_ntoa(frame[12:16]), socket.inet_ntoa(frame[16:20])
            _, dport = struct.unpack("!HH", frame[ihl:ihl + 4])
            flags = frame[ihl + 13]
            if (dst, dport) not in ours:
                continue
            if flags & (SYN | ACK) == SYN | ACK:
                synacks += 1
                if (dst, dport) in answered:
                    held.add((dst, dport))
                answered.add((dst, dport))
            elif flags & RST:
                rsts += 1
    print(json.dumps({"sent": sent, "synack_tuples": len(answered), "half_open_held": len(held),
                      "synacks": synacks, "rsts": rsts, "rss_peak_kib": rss_peak}), flush=True)


if __name__ == "__main__":
    main()
