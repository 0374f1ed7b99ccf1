// Faults a client must report: each served by endpoint 1, and what the client makes of it.
import assert from "node:assert/strict";
import { NotReceived, ProtocolError } from "localclient";
import { mixnet, test } from "localclient/node-test";

// [fault, what the client's self-address request gets]
const FAULTS = [
  ["response:error:busy", (e) => e instanceof ProtocolError && e.text === "busy"],
  ["response:short-address", (e) => e instanceof ProtocolError && e.text === "malformed response: self-address response of 96 bytes"],
  ["response:tag:9", (e) => e instanceof ProtocolError && e.text === "malformed response: unknown response tag 9"],
  ["close:4000:bye", (e) => e instanceof NotReceived && /closed \(code 4000: bye\)$/.test(e.message)],
  ["frame:rsv1", (e) => e instanceof NotReceived && /closed \(code 1006: Invalid WebSocket frame: RSV1 must be clear\)$/.test(e.message)],
  ["frame:unknown-opcode:3", (e) => e instanceof NotReceived && /closed \(code 1006: Invalid WebSocket frame: invalid opcode 3\)$/.test(e.message)],
  ["frame:masked", (e) => e instanceof NotReceived && /closed \(code 1006: Invalid WebSocket frame: MASK must be clear\)$/.test(e.message)],
  ["reset:3", (e) => e instanceof NotReceived && /closed \(code 1006\)$/.test(e.message)],
];

for (const [fault, reported] of FAULTS) {
  test(`the client reports ${fault}`, async (t) => {
    const net = await mixnet(t, { endpoints: 1, options: { fault: `1:${fault}` } });
    const client = await net.connect(1);
    await assert.rejects(client.address({ timeout: 5_000 }), reported);
  });
}

test("the client reports an opening refused", async (t) => {
  const net = await mixnet(t, { endpoints: 1, options: { fault: "1:opening:status:503" } });
  await assert.rejects(net.connect(1), /answered 503/);
});
