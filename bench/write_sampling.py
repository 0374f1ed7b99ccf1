#!/usr/bin/python3
"""The CPU that watching slow readers' writes costs localclient, per 1,000 connections.

Usage: bench/write_sampling.py LOCALCLIENT [LOCALCLIENT...] [--connections N] [--seconds S]
                               [--size BYTES] [--write-timeout S] [--rounds N]
                               [-- LOCALCLIENT-OPTION...]
  defaults: 1000 connections, 10 s, a 4 MiB message, --write-timeout 1 (writes sampled every
  100 ms), 1 round; localclient runs with --endpoints 2 --min-rate 0 and the options given

Each LOCALCLIENT in turn (for instance the build before a change and the one after, in one
run): N readers connect to endpoint 2, each with a 4 KiB receive buffer; one sender on
endpoint 1 sends one message to endpoint 2, so that every reader has it pending (its body is
shared: one copy whatever N); each reader takes a byte four times a second, so every write
stays pending and keeps moving, and the window its reads open never wakes the server's writing. Once all have begun to receive, the server's CPU time (user
plus system, from /proc) is measured over S seconds and given per 1,000 connections, as a
share of one core. With several rounds the programs take turns, and each one's median is given.
"""
import argparse
import base64
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import time


def opening(port: int) -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (port, key)).encode()


def frame(payload: bytes) -> bytes:
    """A masked binary frame with the key 0 (the payload as it is)."""
    n = len(payload)
    if n < 126:
        head = bytes([0x82, 0x80 | n])
    elif n < 65536:
        head = bytes([0x82, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x82, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def connect(port: int, rcvbuf: int = 0) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(opening(port))
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(1)
    return s


# What each reader takes at a time: one byte, so that the write it reads stays pending and moving
# while its TCP window never reopens by enough to wake the server's writing (what is measured is
# the watching alone).
READ = 1


def cpu_seconds(pid: int) -> float:
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(program: str, connections: int, seconds: float, size: int, timeout: int,
            extra: list) -> float:
    address = os.urandom(96)
    other = os.urandom(96)
    server = subprocess.Popen([program, "--port", "0", "--endpoints", "2", "--address-hex",
                               address.hex(), "--address-hex", other.hex(), "--write-timeout",
                               str(timeout), "--min-rate", "0"] + extra,
                              stderr=subprocess.PIPE, text=True)
    ports = []
    while len(ports) < 2:
        line = server.stderr.readline()
        if not line:
            sys.exit("localclient did not start")
        m = re.search(r"ws://[^:]+:(\d+)", line)
        if m:
            ports.append(int(m.group(1)))
    try:
        readers = [connect(ports[1], 4096) for _ in range(connections)]
        sender = connect(ports[0])
        sender.sendall(frame(b"\x00\x00" + other + size.to_bytes(8, "big") + bytes(size)))
        for r in readers:
            r.setblocking(False)
        started = set()
        measuring_from = None
        cpu_from = 0.0
        while True:
            now = time.monotonic()
            for r in readers:
                try:
                    if r.recv(READ):
                        started.add(r.fileno())
                except BlockingIOError:
                    pass
            if measuring_from is None and len(started) == connections:
                measuring_from = now
                cpu_from = cpu_seconds(server.pid)
            if measuring_from is not None and now - measuring_from >= seconds:
                used = cpu_seconds(server.pid) - cpu_from
                share = used / (now - measuring_from)
                if server.poll() is not None:
                    sys.exit("localclient ended")
                return share * 1000 / connections
            time.sleep(0.25)
    finally:
        server.terminate()
        server.wait()


def main() -> None:
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    p = argparse.ArgumentParser()
    p.add_argument("localclient", nargs="+")
    p.add_argument("--connections", type=int, default=1000)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--size", type=int, default=4 << 20)
    p.add_argument("--write-timeout", type=int, default=1)
    p.add_argument("--rounds", type=int, default=1)
    o = p.parse_args(args)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    shares = {program: [] for program in o.localclient}
    for _ in range(o.rounds):
        for program in o.localclient:
            share = measure(program, o.connections, o.seconds, o.size, o.write_timeout, extra)
            shares[program].append(share)
            print("%s: %d slow readers, --write-timeout %d: %.1f %% of a core per 1,000 "
                  "connections" % (program, o.connections, o.write_timeout, share * 100),
                  flush=True)
    if o.rounds > 1:
        for program, got in shares.items():
            print("%s: median %.1f %%" % (program, statistics.median(got) * 100))


main()
