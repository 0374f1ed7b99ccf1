"""A lossy network pinned by seed: the same messages are lost in every run."""


def test_the_seed_pins_which_messages_are_lost(mixnet):
    net = mixnet(endpoints=2, latency="exp:5,3", loss=30, seed=7)
    a, b = net.connect(1), net.connect(2)

    ids = [a.send(net.endpoint(2), b"message %d" % n) for n in range(10)]
    lost = [i for i in ids if net.fate(i) == "lost"]
    assert lost == ["1.1.2", "1.1.3", "1.1.7"]  # drawn for seed 7: in every run, on every machine

    arrived = sorted(b.receive().message for _ in range(len(ids) - len(lost)))
    assert arrived == sorted(set(ids) - set(lost))

