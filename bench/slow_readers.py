#!/usr/bin/python3
"""Readers at steady rates against localclient: each client sends SIZE bytes to its own
address and reads the answer at its rate; after SECONDS, which of them the server closed, and
when, and how much each had taken.

Usage: bench/slow_readers.py LOCALCLIENT [--size BYTES] [--seconds S] [--rcvbuf BYTES]
                             [--rates R,R,...] [-- LOCALCLIENT-OPTION...]
  defaults: 16 MiB, 70 s, the system's receive buffer,
            600,2000,5000,20000,50000,100000,200000 bytes a second, default options
"""
import argparse
import base64
import os
import re
import socket
import subprocess
import sys
import threading
import time


def opening(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (port, key)).encode()


def masked_frame(payload):
    n = len(payload)
    if n < 126:
        head = bytes([0x82, 0x80 | n])
    elif n < 65536:
        head = bytes([0x82, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x82, 0x80 | 127]) + n.to_bytes(8, "big")
    key = b"\x01\x02\x03\x04"
    stream = (key * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")
    return head + key + body


def reader(port, rate, size, rcvbuf, address, result, stop):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(opening(port))
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(1)
    result["port"] = s.getsockname()[1]
    message = bytes(size)
    request = b"\x00\x00" + address + len(message).to_bytes(8, "big") + message
    s.sendall(masked_frame(request))
    got = 0
    start = time.monotonic()
    s.setblocking(False)
    while not stop.is_set():
        due = int((time.monotonic() - start) * rate)
        if due > got:
            try:
                chunk = s.recv(min(65536, due - got))
                if not chunk:
                    break
                got += len(chunk)
                result["got"] = got
                continue
            except BlockingIOError:
                pass
            except OSError:
                break
        time.sleep(0.01)
    result["got"] = got
    s.close()


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    p = argparse.ArgumentParser()
    p.add_argument("localclient")
    p.add_argument("--size", type=int, default=16 << 20)
    p.add_argument("--seconds", type=float, default=70)
    p.add_argument("--rcvbuf", type=int, default=0)
    p.add_argument("--rates", default="600,2000,5000,20000,50000,100000,200000")
    o = p.parse_args(args)
    address = os.urandom(96)
    server = subprocess.Popen([o.localclient, "--port", "0", "--address-hex", address.hex()] + extra,
                              stderr=subprocess.PIPE, text=True)
    line = server.stderr.readline()
    port = int(re.search(r":(\d+)", line.split("ws://")[1]).group(1))
    lines = []
    started = time.monotonic()

    def log():
        for l in server.stderr:
            lines.append((time.monotonic() - started, l.rstrip("\n")))
    threading.Thread(target=log, daemon=True).start()
    stop = threading.Event()
    rates = [int(r) for r in o.rates.split(",")]
    results = [dict(got=0) for _ in rates]
    threads = [threading.Thread(target=reader, args=(port, r, o.size, o.rcvbuf, address, res, stop))
               for r, res in zip(rates, results)]
    for t in threads:
        t.start()
    time.sleep(o.seconds)
    snapshot = list(lines)
    stop.set()
    for t in threads:
        t.join()
    server.terminate()
    server.wait()
    conns = {}
    for t, l in snapshot:
        m = re.match(r"\[conn (\d+)\] open from 127\.0\.0\.1:(\d+)", l)
        if m:
            conns[int(m.group(2))] = int(m.group(1))
    for rate, res in zip(rates, results):
        cid = conns.get(res.get("port"))
        closed = [(t, l) for t, l in snapshot if cid and l.startswith("[conn %d] closed" % cid)]
        verdict = "closed at %.1f s: %s" % (closed[0][0], closed[0][1].split("] ", 1)[1]) if closed else "kept"
        print("%7d B/s  took %9d bytes  %s" % (rate, res["got"], verdict))


main()
