// A lossy network, pinned by its seed: the same messages are lost in every run, on every machine.
import assert from "node:assert/strict";
import { mixnet, test } from "localclient/node-test";

test("a lossy network", async (t) => {
  const net = await mixnet(t, { endpoints: 2, loss: 30, seed: 7 });
  const [a, b] = [await net.connect(1), await net.connect(2)];
  const sent = [];
  for (let n = 0; n < 10; n++) sent.push(await a.send(net.endpoint(2), `message ${n}`));

  const lost = [];
  for (const message of sent) if ((await net.fate(message)) === "lost") lost.push(message);
  assert.deepEqual(lost, ["1.1.2", "1.1.3", "1.1.7"]);

  const arrived = [];
  for (let n = 0; n < 7; n++) arrived.push((await b.receive()).message);
  assert.deepEqual(arrived.sort(), sent.filter((m) => !lost.includes(m)).sort());
});
