"""Records run.jsonl, the run the kit's tests check and draw: three endpoints (the third without
a connection), copies to two connections, SURB replies, losses, a drop, two errors.

    LOCALCLIENT=build/localclient/localclient PYTHONPATH=python python3 python/tests/data/record_run.py
"""

from __future__ import annotations

from pathlib import Path

import localclient


def main() -> None:
    net = localclient.Network(endpoints=3, seed=11, latency="uniform:5,30", loss=20, address_seed=1)
    a, b, c = net.connect(1), net.connect(2), net.connect(2)
    sent = [a.send(net.endpoint(2), b"m%d" % n, surb=True) for n in range(6)]
    arrived = [b.receive() for m in sent if net.fate(m) == "delivered"]
    for message in arrived:
        assert message.surb is not None and message.message is not None
        b.reply(message.surb, b"thanks " + message.data)
    for message in arrived:
        net.wait_for("reply", message=f"{message.message}r")
    a.send(net.endpoint(3), b"to nobody")
    a.send(bytes(96), b"unknown")
    a.send_raw(b"\x07")
    late = a.send(net.endpoint(1), b"late")
    for ending in [f"{m.message}r" for m in arrived] + [late]:
        net.fate(ending)
    net.fate("1.1.7")
    c.close()
    net.wait_for("closed", conn=c.conn)
    net.stop()
    net.write_events(Path(__file__).with_name("run.jsonl"))


if __name__ == "__main__":
    main()
