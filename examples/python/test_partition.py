"""A partition that heals: the link between two endpoints goes down, then comes back."""


def test_a_partition_loses_messages_until_it_heals(mixnet):
    net = mixnet(endpoints=2)
    a, b = net.connect(1), net.connect(2)

    net.control.set_link(1, 2, down=True)
    cut = a.send(net.endpoint(2), b"into the void")
    assert net.wait_for("lost", message=cut)["reason"] == "the link is down"

    net.control.clear_link(1, 2)
    healed = a.send(net.endpoint(2), b"through again")
    assert b.receive().message == healed
