// A partition that heals, through the control API.
import assert from "node:assert/strict";
import { mixnet, test } from "localclient/node-test";

test("a partition loses messages until it heals", async (t) => {
  const net = await mixnet(t, { endpoints: 2 });
  const [a, b] = [await net.connect(1), await net.connect(2)];

  await net.control.setLink(1, 2, { down: true });
  const cut = await a.send(net.endpoint(2), "into the void");
  assert.equal((await net.waitFor("lost", { message: cut })).reason, "the link is down");

  await net.control.clearLink(1, 2);
  const healed = await a.send(net.endpoint(2), "through again");
  assert.equal((await b.receive()).message, healed);
});
