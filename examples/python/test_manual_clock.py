"""An hour of latency under the manual clock: the test moves time, nothing waits an hour."""

HOUR_MS = 3_600_000


def test_an_hour_passes_in_no_time(mixnet):
    net = mixnet(endpoints=2, latency=f"fixed:{HOUR_MS}", clock="manual")
    a, b = net.connect(1), net.connect(2)
    sent = a.send(net.endpoint(2), b"see you in an hour")
    net.wait_for("send", message=sent)

    assert net.control.advance(HOUR_MS - 1) == []
    assert net.control.advance(1) == [sent]
    assert b.receive().message == sent
