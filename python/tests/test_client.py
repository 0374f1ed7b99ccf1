"""Clients against a real localclient: ids known at once, errors and silences explained."""

from __future__ import annotations

import asyncio
import os
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

import localclient
from localclient import Network

Factory = Callable[..., Network]


def test_two_parties_exchange_a_message_and_a_reply_with_ids_known_at_once(mixnet: Factory) -> None:
    net = mixnet(endpoints=2)
    a, b = net.connect(1), net.connect(2)
    assert (a.conn, b.conn) == (1, 2)
    assert a.address() == net.endpoint(1).address
    sent = a.send(net.endpoint(2), b"hello", surb=True)
    assert sent == "1.1.1"
    got = b.receive()
    assert (got.data, got.message) == (b"hello", sent) and got.surb is not None
    assert b.reply(got.surb, b"thanks") == "1.1.1r"
    back = a.receive()
    assert (back.data, back.surb, back.message) == (b"thanks", None, "1.1.1r")
    assert net.fate(sent) == net.fate("1.1.1r") == "delivered"
    assert net.wait_for("delivered", message="1.1.1r")["conn"] == a.conn


def test_an_error_response_raises_its_text_and_the_id_it_answers(mixnet: Factory) -> None:
    net = mixnet()
    client = net.connect()
    assert client.send(bytes(96), b"nowhere") == "1.1.1"
    with pytest.raises(localclient.ProtocolError) as caught:
        client.receive(timeout=5)
    assert (caught.value.text, caught.value.message) == ("unknown recipient address", "1.1.1")
    client.send_raw(b"\x07")
    with pytest.raises(localclient.ProtocolError, match="^unknown request tag$"):
        client.address()
    assert net.fate("1.1.1") == "error"


# What a receive that times out says, from what the events know.
SILENCES = [
    ("nothing sent", {}, False, r"nothing was sent to conn 1$"),
    ("lost", {"loss": 100}, True, r"1\.1\.1 was lost$"),
    ("on its way", {"latency": "fixed:600000"}, True, r"1\.1\.1 is (due in \d+ ms|still on its way)$"),
]


@pytest.mark.parametrize("name, model, send, text", SILENCES, ids=[case[0] for case in SILENCES])
def test_a_receive_that_times_out_says_what_became_of_what_was_expected(
        mixnet: Factory, name: str, model: dict[str, object], send: bool, text: str) -> None:
    net = mixnet(**model)
    client = net.connect()
    if send:
        client.send(net.endpoint(1), b"to myself")
    with pytest.raises(localclient.NotReceived) as caught:
        client.receive(timeout=0.2)
    assert str(caught.value).startswith("nothing arrived on conn 1 within 0.2 s: ")
    assert re.search(text, str(caught.value)), str(caught.value)


def test_a_wait_for_an_event_that_never_comes_says_what_became_of_the_message(mixnet: Factory) -> None:
    net = mixnet(loss=100)
    client = net.connect()
    client.send(net.endpoint(1), b"x")
    with pytest.raises(localclient.NotReceived, match=r"^no delivered event with message='1\.1\.1' within "
                                                       r"0\.2 s: 1\.1\.1 was lost$"):
        net.wait_for("delivered", timeout=0.2, message="1.1.1")


@pytest.mark.parametrize("arguments, text", [
    ({"loss": 101}, r"^localclient: invalid value for --loss: 101"),
    ({"program": "/nonexistent/localclient"}, r"^no localclient program at /nonexistent/localclient$"),
])
def test_a_localclient_that_cannot_start_says_its_own_line(program: str, arguments: dict[str, Any],
                                                             text: str) -> None:
    with pytest.raises(localclient.StartError, match=text) as caught:
        Network(**{"program": program, **arguments})  # type: ignore[arg-type]
    assert "\n" not in str(caught.value)


def test_the_async_client_does_the_same_on_the_test_s_own_loop(mixnet: Factory) -> None:
    net = mixnet(endpoints=2, latency="fixed:20")

    async def exchange() -> tuple[str, Optional[str]]:
        async with await net.connect_async(1) as a, await net.connect_async(2) as b:
            sent = await a.send(net.endpoint(2), b"hello", surb=True)
            got = await b.receive()
            assert got.surb is not None
            await b.reply(got.surb, b"thanks")
            back = await a.receive()
            return sent, back.message

    assert asyncio.run(exchange()) == ("1.1.1", "1.1.1r")


def test_a_test_runner_that_dies_leaves_no_server(program: str, tmp_path: Path) -> None:
    if not localclient.supports("--exit-with-parent", program):
        pytest.skip(f"{program} has no --exit-with-parent")
    runner = ("import os, sys, localclient\n"
              "net = localclient.Network()\n"
              "print(net.pid, flush=True)\n"
              "os._exit(1)\n")
    home = str(Path(localclient.__file__).parent.parent)
    done = subprocess.run([sys.executable, "-c", runner], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "LOCALCLIENT": program, "PYTHONPATH": home})
    pid = int(done.stdout)
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/{pid}") and "Z" not in _state(pid):
        assert time.monotonic() < deadline, f"localclient {pid} still runs after its parent died"
        time.sleep(0.05)


def _state(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "Z"
