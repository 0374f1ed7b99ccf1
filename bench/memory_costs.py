#!/usr/bin/python3
"""What a held SURB and a queued answer cost localclient in resident memory, and how fast a
client that sends 64 KiB (or 1 KiB) messages to its own address and reads them at once goes
under each --max-queue: the figures behind the budget's charges and the bound's default.

Usage: bench/memory_costs.py LOCALCLIENT [--count N]
  default: 200000 SURBs and self-address answers
"""
import argparse
import base64
import os
import re
import socket
import subprocess
import threading
import time


def start(program: str, args: list) -> tuple:
    server = subprocess.Popen([program, "--port", "0"] + args, stderr=subprocess.PIPE, text=True)
    ports = []
    wanted = int(args[args.index("--endpoints") + 1]) if "--endpoints" in args else 1
    while len(ports) < wanted:
        m = re.search(r"ws://[^:]+:(\d+)", server.stderr.readline())
        if m:
            ports.append(int(m.group(1)))
    return server, ports


def frame(payload: bytes) -> bytes:
    """A masked binary frame with the key 0 (the payload as it is)."""
    n = len(payload)
    if n < 126:
        head = bytes([0x82, 0x80 | n])
    elif n < 65536:
        head = bytes([0x82, 0xFE]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x82, 0xFF]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def connect(port: int, rcvbuf: int = 0) -> socket.socket:
    """An opened WebSocket connection; `rcvbuf`, when given, set before it connects (the window
    scale is agreed in the handshake)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(1)
    return s


def self_address(port: int) -> bytes:
    s = connect(port)
    s.sendall(frame(b"\x02"))
    answer = b""
    while len(answer) < 99:
        answer += s.recv(4096)
    s.close()
    return answer[3:99]


def rss_kb(pid: int) -> int:
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def settled_rss_kb(pid: int) -> int:
    last = -1
    while True:
        time.sleep(0.5)
        now = rss_kb(pid)
        if now == last:
            return now
        last = now


def surbs(program: str, count: int) -> None:
    """Sends with a SURB to endpoint 2, where nobody is connected: dropped, the SURB held."""
    server, ports = start(program, ["--endpoints", "2", "--max-surbs", str(count + 10)])
    other = self_address(ports[1])
    s = connect(ports[0])
    before = settled_rss_kb(server.pid)
    batch = frame(b"\x00\x01" + other + (1).to_bytes(8, "big") + b"x") * 1000
    for _ in range(count // 1000):
        s.sendall(batch)
    s.sendall(frame(b"\x02"))
    answer = b""
    while len(answer) < 99:
        answer += s.recv(65536)
    after = settled_rss_kb(server.pid)
    print("SURBs: %d held, RSS %d -> %d kB: %.0f bytes each"
          % (count, before, after, (after - before) * 1024 / count))
    server.kill()
    server.wait()


def answers(program: str, count: int) -> None:
    """Self-address requests from a client that never reads, under a bound that never holds."""
    server, ports = start(program, ["--max-queue", "1G"])
    s = connect(ports[0], rcvbuf=4096)
    before = settled_rss_kb(server.pid)
    batch = frame(b"\x02") * 1000
    s.setblocking(False)
    sent = 0
    deadline = time.monotonic() + 20
    while sent < count * 7 and time.monotonic() < deadline:
        try:
            sent += s.send(batch)
        except BlockingIOError:
            time.sleep(0.01)
    after = settled_rss_kb(server.pid)
    print("answers: %d requests, RSS %d -> %d kB: %.0f bytes each (some are in the kernel's "
          "buffers)" % (sent // 7, before, after, (after - before) * 1024 / (sent / 7)))
    server.kill()
    server.wait()


def bounds(program: str) -> None:
    for size in (1024, 65536):
        for bound in ("64K", "256K", "1M", "4M", "16M", "1G"):
            server, ports = start(program, ["--max-queue", bound])
            address = self_address(ports[0])
            s = connect(ports[0])
            count = (256 << 20) // size
            request = frame(b"\x00\x00" + address + size.to_bytes(8, "big") + bytes(size))

            def send() -> None:
                for _ in range(count):
                    s.sendall(request)
            started = time.monotonic()
            sender = threading.Thread(target=send)
            sender.start()
            got = 0
            while got < count * (size + 10):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
            elapsed = time.monotonic() - started
            sender.join()
            print("%6d-byte messages, --max-queue %5s: %.0f MB/s"
                  % (size, bound, got / elapsed / 1e6), flush=True)
            server.kill()
            server.wait()
            s.close()


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("localclient")
    p.add_argument("--count", type=int, default=200000)
    o = p.parse_args()
    surbs(o.localclient, o.count)
    answers(o.localclient, o.count)
    bounds(o.localclient)


main()
