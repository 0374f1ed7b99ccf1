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


# --- what arrives, told apart by the events ------------------------------------------------

def test_a_copy_a_fault_wrote_again_takes_no_other_message_s_id(mixnet: Factory) -> None:
    net = mixnet(fault=["1:duplicate"])
    client = net.connect()
    before = time.monotonic()
    first, second = client.send(net.endpoint(1), b"one"), client.send(net.endpoint(1), b"two")
    got = [client.receive(timeout=5) for _ in range(4)]
    assert [(m.data, m.message) for m in got] == [(b"one", first), (b"one", None), (b"two", second),
                                                   (b"two", None)]
    assert got[1].reason is not None and got[1].reason.startswith(f"a copy of {first} that the fault duplicate")
    assert got[0].reason is None
    assert before <= got[0].arrived <= got[1].arrived <= got[3].arrived <= time.monotonic()


def test_an_error_a_fault_wrote_instead_of_a_message_has_no_id_and_the_next_message_its_own(
        mixnet: Factory) -> None:
    net = mixnet(fault=["1:response:error"])
    client = net.connect()
    client.send(net.endpoint(1), b"spoiled by the fault")
    with pytest.raises(localclient.ProtocolError) as caught:
        client.receive(timeout=30)
    assert (caught.value.text, caught.value.message) == ("fault", None)
    after = client.send(net.endpoint(1), b"whole")
    assert client.receive(timeout=30).message == after == "1.1.2"


def test_a_silence_after_a_reset_is_told_from_the_events_up_to_it(mixnet: Factory) -> None:
    net = mixnet(fault=["1:reset:0"])
    client = net.connect()
    client.send(net.endpoint(1), b"cut off")
    with pytest.raises(localclient.NotReceived) as caught:
        client.receive(timeout=30)
    assert not isinstance(caught.value, TimeoutError)
    assert re.search(r"\(closed \(code 1006\)\): 1\.1\.1 was delivered to conn 1$", str(caught.value)), \
        str(caught.value)


def test_a_reply_through_a_used_surb_raises_what_the_network_said(mixnet: Factory) -> None:
    net = mixnet(endpoints=2)
    a, b = net.connect(1), net.connect(2)
    a.send(net.endpoint(2), b"answer once", surb=True)
    got = b.receive()
    assert got.surb is not None
    assert b.reply(got.surb, b"first") == "1.1.1r"
    with pytest.raises(localclient.ProtocolError, match="^unknown reply SURB$"):
        b.reply(got.surb, b"again")
    with pytest.raises(localclient.ProtocolError, match="^unknown reply SURB$"):
        b.reply(bytes(32), b"never given")
    assert b.address() == net.endpoint(2).address  # the refusals are not raised twice
    assert a.receive().message == "1.1.1r"


# --- a client that misbehaves ------------------------------------------------------------------

@pytest.mark.parametrize("answer", [True, False], ids=["answering pings", "not answering pings"])
def test_the_server_s_pings_get_pongs_only_from_a_client_that_answers_them(mixnet: Factory,
                                                                          answer: bool) -> None:
    net = mixnet(fault=["1:ping:20"])
    client = net.connect(answer_pings=answer)
    ping = net.wait_for("fault", timeout=30, conn=client.conn, fault="ping:20")
    assert (ping["pong_ms"] is not None) == answer, ping


def test_a_client_that_stops_reading_holds_its_deliveries_until_it_reads_again(mixnet: Factory) -> None:
    net = mixnet(endpoints=2, max_queue="256K")
    a, b = net.connect(1), net.connect(2, receive_buffer=4096)
    b.pause_reading()
    sent = [a.send(net.endpoint(2), bytes([n]) * 256 * 1024) for n in range(24)]
    for message in sent:
        net.wait_for("delivered", timeout=30, message=message)
    if net.has_control:
        assert net.control.quiet(timeout_ms=100) is False  # what b does not read waits for it
    b.resume_reading()
    assert [b.receive(timeout=30).message for _ in sent] == sent


def test_backpressure_is_an_event_with_the_bytes_queued(mixnet: Factory) -> None:
    if '"paused"' not in (Path(localclient.__file__).parent / "events.schema.json").read_text():
        pytest.skip("the events have no paused event (reads held are a --trace line only)")
    net = mixnet(endpoints=2, max_queue="256K")
    a, b = net.connect(1), net.connect(2, receive_buffer=4096)
    b.pause_reading()
    sent = [a.send(net.endpoint(2), bytes(256 * 1024)) for _ in range(24)]
    paused = net.wait_for("paused", timeout=30, conn=b.conn)
    assert paused["queued"] > 256 * 1024
    b.resume_reading()
    assert [b.receive(timeout=30).message for _ in sent] == sent
    assert net.wait_for("resumed", timeout=30, conn=b.conn)["queued"] <= 128 * 1024


def test_an_abort_ends_the_connection_without_a_close_frame_and_text_is_read_as_a_request(
        mixnet: Factory) -> None:
    net = mixnet()
    talker, quitter = net.connect(), net.connect()
    talker.send_text("\x07")
    with pytest.raises(localclient.ProtocolError, match="^unknown request tag$"):
        talker.address()
    quitter.abort()
    assert quitter.closed
    reason = net.wait_for("closed", conn=quitter.conn)["reason"]
    assert "close 1000" not in reason and "by the client" in reason, reason


def test_a_connection_s_name_is_in_its_named_event(mixnet: Factory) -> None:
    net = mixnet()
    client = net.connect(name="alice")
    named = net.wait_for("named", conn=client.conn)
    assert named["name"] == "alice" and client.name == "alice"
    assert named["id_prefix"] == client.id_prefix


@pytest.mark.parametrize("settings, problem", [
    ({"receive_buffer": 0}, "receive_buffer is a byte count from 1 up"),
])
def test_bad_client_settings_are_refused_before_connecting(mixnet: Factory, settings: dict[str, Any],
                                                           problem: str) -> None:
    net = mixnet()
    with pytest.raises(ValueError, match=problem):
        net.connect(**settings)
    assert not any(e["event"] == "open" for e in net.events)
