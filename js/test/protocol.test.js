import assert from "node:assert/strict";
import test from "node:test";
import { protocol } from "../lib/index.js";

const { decodeResponse, encodeReply, encodeSend, encodeSelfAddress, MalformedResponse } = protocol;
const hex = (text) => Buffer.from(text.replace(/\s+/g, ""), "hex");
const length = (n) => hex(n.toString(16).padStart(16, "0"));

test("requests are encoded with 8-byte big-endian lengths", () => {
  const to = Buffer.alloc(96, 7);
  assert.deepEqual(encodeSelfAddress(), hex("02"));
  assert.deepEqual(encodeSend(to, "hi", true), Buffer.concat([hex("00 01"), to, length(2), Buffer.from("hi")]));
  assert.deepEqual(encodeSend(to, Buffer.alloc(0)), Buffer.concat([hex("00 00"), to, length(0)]));
  assert.deepEqual(encodeReply(Buffer.alloc(32, 1), new Uint8Array([9])), Buffer.concat([hex("01"), length(32), Buffer.alloc(32, 1), length(1), hex("09")]));
  assert.throws(() => encodeSend(Buffer.alloc(95), "x"), /a recipient address is 96 bytes, not 95/);
  assert.throws(() => encodeSend(to, 5), /a message is bytes/);
});

const surb = Buffer.alloc(32, 3);
const DECODED = [
  ["a self-address response", Buffer.concat([hex("02"), Buffer.alloc(96, 5)]), { kind: "address", address: Buffer.alloc(96, 5) }],
  ["an error response", Buffer.concat([hex("00"), Buffer.from("unknown request tag")]), { kind: "error", text: "unknown request tag" }],
  ["a message with a SURB", Buffer.concat([hex("01 01"), length(32), surb, length(2), Buffer.from("ok")]), { kind: "received", data: Buffer.from("ok"), surb }],
  ["an empty message without one", Buffer.concat([hex("01 00"), length(0)]), { kind: "received", data: Buffer.alloc(0), surb: null }],
];

for (const [name, bytes, expected] of DECODED) {
  test(`decodes ${name}`, () => assert.deepEqual(decodeResponse(bytes), expected));
}

const MALFORMED = [
  ["nothing", Buffer.alloc(0), "empty response"],
  ["an unknown tag", hex("07"), "unknown response tag 7"],
  ["a short address", Buffer.concat([hex("02"), Buffer.alloc(95)]), "self-address response of 96 bytes"],
  ["a bad SURB flag", Buffer.concat([hex("01 02"), length(0)]), "received message without a valid SURB flag"],
  ["a length cut short", hex("01 00 00 00"), "received message ends inside its message length"],
  ["a length past the end", Buffer.concat([hex("01 00"), length(3), Buffer.from("ab")]), "received message ends inside its message"],
  ["a 64-bit length past any buffer", Buffer.concat([hex("01 00"), hex("ff ff ff ff ff ff ff ff")]), "received message ends inside its message"],
  ["a SURB past the end", Buffer.concat([hex("01 01"), length(32), Buffer.alloc(4)]), "received message ends inside its SURB"],
  ["trailing bytes", Buffer.concat([hex("01 00"), length(1), Buffer.from("ab")]), "trailing bytes after received message"],
];

for (const [name, bytes, text] of MALFORMED) {
  test(`refuses ${name}`, () => {
    assert.throws(() => decodeResponse(bytes), (error) => error instanceof MalformedResponse && error.message === text);
  });
}
