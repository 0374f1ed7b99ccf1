"""Two parties: A sends B a message with a reply SURB, B answers through it."""


def test_a_message_and_its_reply(mixnet):
    net = mixnet(endpoints=2)
    a, b = net.connect(1), net.connect(2)

    sent = a.send(net.endpoint(2), b"hello, B", surb=True)
    got = b.receive()
    assert (got.data, got.message) == (b"hello, B", sent)

    b.reply(got.surb, b"thanks, A")
    back = a.receive()
    assert (back.data, back.message) == (b"thanks, A", sent + "r")
