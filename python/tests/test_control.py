"""The control API's methods against a real localclient: each reaches its resource, refusals raise."""

from __future__ import annotations

import http.server
import json
import threading
from typing import Any, Callable, Iterator, Optional

import pytest

import localclient
from localclient import ControlError, Network

from conftest import needs

Factory = Callable[..., Network]


@pytest.fixture(autouse=True)
def _control() -> None:
    needs("--control")


def test_each_method_reaches_its_resource_and_writes_its_event(mixnet: Factory) -> None:
    net = mixnet(endpoints=2, latency="fixed:600000")
    control = net.control
    a, b = net.connect(1), net.connect(2)
    assert control.set_model(loss=0)["loss"] == 0
    assert control.set_link(1, 2, loss=50)["loss"] == 50
    control.clear_link(1, 2)
    first = a.send(net.endpoint(2), b"first")
    second = a.send(net.endpoint(2), b"second")
    net.wait_for("send", message=second)
    assert [d["message"] for d in control.deliveries()] == [first, second]
    control.hold()
    control.deliver(second)
    control.release()
    assert b.receive().message == second
    assert control.network()["endpoints"][1]["connections"] == [b.conn]
    control.close(b.conn, code=1011, reason="enough")
    control.reset(a.conn)
    control.endpoint_down(2)
    control.endpoint_up(2)
    assert control.quiet(timeout_ms=200) is False  # the first one is still on its way
    seen = [(e["event"], {k: v for k, v in e.items() if k not in ("t", "event")}) for e in net.events]
    changes = [item for item in seen if item[0] in ("model", "link", "deliveries", "endpoint")][1:]
    assert changes == [
        ("model", {"latency": "fixed:600000", "loss": 0, "seed": changes[0][1]["seed"]}),
        ("link", {"from": 1, "to": 2, "loss": 50}), ("link", {"from": 1, "to": 2}),
        ("deliveries", {"held": True}), ("deliveries", {"held": False}),
        ("endpoint", {"endpoint": 2, "up": False}), ("endpoint", {"endpoint": 2, "up": True})]
    assert net.wait_for("closed", conn=b.conn)["reason"] == "closed by the control API (code 1011)"
    assert net.wait_for("closed", conn=a.conn)["reason"] == "reset by the control API"


REFUSALS: list[tuple[str, Callable[[localclient.Control], Any], int]] = [
    ("an unknown fault", lambda c: c.set_faults(["nonsense"], endpoint=1), 400),
    ("advance on the real clock", lambda c: c.advance(10), 409),
    ("an unknown endpoint", lambda c: c.endpoint_down(9), 404),
    ("up when up", lambda c: c.endpoint_up(1), 409),
    ("an unknown connection", lambda c: c.close(99), 404),
    ("a loss out of range", lambda c: c.set_model(loss=101), 400),
]


@pytest.mark.parametrize("name, call, status", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_a_refusal_raises_its_status_and_the_server_s_text(mixnet: Factory, name: str,
                                                            call: Callable[[localclient.Control], Any],
                                                            status: int) -> None:
    net = mixnet()
    with pytest.raises(ControlError) as caught:
        call(net.control)
    assert caught.value.status == status and caught.value.text and not caught.value.text.startswith("{")


def test_without_control_the_property_says_why(program: str) -> None:
    with Network(control=False, program=program) as net:
        with pytest.raises(ControlError, match="started with control=False"):
            net.control


def test_faults_set_and_cleared_on_a_connection_and_an_endpoint_write_their_events(mixnet: Factory) -> None:
    net = mixnet()
    control = net.control
    client = net.connect()
    assert control.set_faults(["duplicate"], conn=client.conn) == ["duplicate"]
    copied = client.send(net.endpoint(1), b"twice")
    assert [client.receive().message for _ in range(2)] == [copied, None]
    control.clear_faults(conn=client.conn)
    once = client.send(net.endpoint(1), b"once")
    assert client.receive().message == once
    assert control.set_faults(["fragment:7", "ping:50"], endpoint=1) == ["fragment:7", "ping:50"]
    control.clear_faults(endpoint=1)
    net.wait_for("faults", nth=4)
    set_and_cleared = [{k: v for k, v in e.items() if k != "t"} for e in net.events if e["event"] == "faults"]
    assert set_and_cleared == [
        {"event": "faults", "conn": client.conn, "faults": ["duplicate"]},
        {"event": "faults", "conn": client.conn, "faults": []},
        {"event": "faults", "endpoint": 1, "faults": ["fragment:7", "ping:50"]},
        {"event": "faults", "endpoint": 1, "faults": []}]


@pytest.mark.parametrize("call, problem", [
    (lambda c: c.set_faults("fragment:7", endpoint=1), "a list of faults"),
    (lambda c: c.set_faults(["fragment:7"]), "one of endpoint= and conn="),
    (lambda c: c.clear_faults(endpoint=1, conn=1), "one of endpoint= and conn="),
], ids=["one text", "neither", "both"])
def test_a_faults_call_that_names_no_one_place_is_refused_before_it_is_made(
        mixnet: Factory, call: Callable[[localclient.Control], Any], problem: str) -> None:
    net = mixnet()
    with pytest.raises(TypeError, match=problem):
        call(net.control)
    assert not any(e["event"] == "faults" for e in net.events)


def test_an_advance_says_which_due_deliveries_it_dropped_and_never_waits_for_them(mixnet: Factory) -> None:
    net = mixnet(endpoints=2, latency="fixed:100", clock="manual")
    a, b = net.connect(1), net.connect(2)
    gone = a.send(net.endpoint(2), b"to one who left")
    net.wait_for("send", message=gone)
    b.close()
    net.wait_for("closed", conn=b.conn)
    kept = a.send(net.endpoint(1), b"to one who stays")
    net.wait_for("send", message=kept)
    advanced = net.control.advance(100)
    assert list(advanced) == [kept]
    assert advanced.dropped == [localclient.Dropped(gone, "no connection open on the endpoint")]
    assert a.receive().message == kept


def test_a_control_answer_comes_with_the_events_it_caused(mixnet: Factory) -> None:
    net = mixnet(endpoints=2, latency="fixed:50", clock="manual")
    control = net.control
    control.set_model(loss=0)
    if control.events_written is None:
        pytest.skip("this localclient's control answers do not count the events")
    assert net.events[-1]["event"] == "model" and len(net.lines) >= control.events_written
    a, b = net.connect(1), net.connect(2)
    sent = a.send(net.endpoint(2), b"on time")
    net.wait_for("send", message=sent)
    assert control.advance(50) == [sent]
    assert [e["message"] for e in net.events if e["event"] == "delivered"] == [sent]
    assert b.receive().message == sent


class _Answers(http.server.BaseHTTPRequestHandler):
    """A control API that answers every request with the body and header it is given."""

    body: bytes = b"{}"
    header: Optional[str] = None

    def _answer(self) -> None:
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        if self.header is not None:
            self.send_header("Localclient-Events", self.header)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    do_GET = do_POST = do_PUT = do_DELETE = _answer

    def log_message(self, *arguments: Any) -> None:
        pass


@pytest.fixture
def answering() -> Iterator[Callable[[Any, Optional[str]], tuple[localclient.Control, list[int]]]]:
    """A Control on a loopback server that gives the answers asked for; the counts it waited for."""
    servers: list[http.server.HTTPServer] = []

    def make(body: Any, header: Optional[str] = None) -> tuple[localclient.Control, list[int]]:
        handler = type("Handler", (_Answers,), {"body": json.dumps(body).encode(), "header": header})
        server = http.server.HTTPServer(("127.0.0.1", 0), handler)
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        waited: list[int] = []

        def read_events(count: int) -> bool:
            waited.append(count)
            return True

        def ending(message: str, timeout: float) -> Optional[dict[str, Any]]:
            raise AssertionError(f"waited for the end of {message}")
        return localclient.Control(f"http://127.0.0.1:{server.server_address[1]}", None, read_events,
                                   ending), waited
    yield make
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("body, header, count", [
    ({"loss": 0, "events": 12}, None, 12),
    (None, "7", 7),
    ({"loss": 0}, None, None),
    ({"loss": 0, "events": True}, "x", None),
], ids=["in the body", "in the header", "none", "neither a number"])
def test_a_call_waits_for_the_events_its_answer_counts(answering: Any, body: Any, header: Optional[str],
                                                       count: Optional[int]) -> None:
    control, waited = answering(body, header)
    control.hold()
    assert (control.events_written, waited) == (count, [] if count is None else [count])


def test_an_advance_that_lists_its_drops_returns_them_without_waiting_for_an_event(answering: Any) -> None:
    control, waited = answering({"now_ms": 100, "delivered": ["1.1.2"], "events": 9,
                                 "dropped": [{"message": "1.1.1", "reason": "the recipient closed"}]})
    advanced = control.advance(100)
    assert advanced == ["1.1.2"] and advanced.now_ms == 100 and waited == [9]
    assert advanced.dropped == [localclient.Dropped("1.1.1", "the recipient closed")]
