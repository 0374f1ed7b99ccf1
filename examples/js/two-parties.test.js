// Two parties: A sends B a message with a SURB, and B answers through it without A's address.
import assert from "node:assert/strict";
import { mixnet, test } from "localclient/node-test";

test("a message and its reply", async (t) => {
  const net = await mixnet(t, { endpoints: 2 });
  const [a, b] = [await net.connect(1), await net.connect(2)];

  const sent = await a.send(net.endpoint(2), "hello, B", { surb: true });
  const got = await b.receive();
  assert.equal(got.data.toString(), "hello, B");
  assert.equal(got.message, sent);

  await b.reply(got.surb, "thanks, A");
  const reply = await a.receive();
  assert.equal(reply.message, sent + "r");
  assert.equal(reply.surb, null);
});
