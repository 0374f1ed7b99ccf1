// An hour of latency under the manual clock, in no time: the test moves the network's clock.
import assert from "node:assert/strict";
import { mixnet, test } from "localclient/node-test";

const HOUR = 3_600_000;

test("an hour of latency", async (t) => {
  const net = await mixnet(t, { endpoints: 2, clock: "manual", latency: `fixed:${HOUR}` });
  const [a, b] = [await net.connect(1), await net.connect(2)];
  const sent = await a.send(net.endpoint(2), "see you in an hour");
  await net.waitFor("send", { message: sent });

  await assert.rejects(b.receive({ timeout: 100 }), /1\.1\.1 is due in 3600000 ms \(advance the manual clock\)/);
  assert.deepEqual(await net.control.advance(HOUR - 1), []);
  assert.deepEqual(await net.control.advance(1), [sent]);
  assert.equal((await b.receive()).message, sent);
});
