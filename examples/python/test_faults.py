"""A local client that misbehaves: every delivery written twice, then well again."""


def test_a_copy_written_twice_is_told_from_the_message(mixnet):
    net = mixnet()
    client = net.connect()

    net.control.set_faults(["duplicate"], conn=client.conn)
    sent = client.send(net.endpoint(1), b"once, I said")
    first, again = client.receive(), client.receive()
    assert (first.message, again.message) == (sent, None)  # the copy has no delivered event
    assert again.data == first.data and "duplicate" in again.reason

    net.control.clear_faults(conn=client.conn)
    later = client.send(net.endpoint(1), b"just once")
    assert client.receive().message == later
