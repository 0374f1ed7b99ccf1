"""The control API's methods against a real localclient: each reaches its resource, refusals raise."""

from __future__ import annotations

from typing import Any, Callable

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
