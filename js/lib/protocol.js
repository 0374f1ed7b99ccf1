// The client protocol of the local client: requests encoded, responses decoded.
//
// Every request and every response is one binary WebSocket message; every length field is
// 8 bytes, unsigned, big-endian. Pure functions over bytes, no I/O.

export const ADDRESS_BYTES = 96;

// Request tags (client to local client).
export const SEND = 0x00;
export const REPLY = 0x01;
export const SELF_ADDRESS = 0x02;

// Response tags (local client to client).
export const ERROR = 0x00;
export const RECEIVED = 0x01;
export const SELF_ADDRESS_RESPONSE = 0x02;

function length(n) {
  const field = Buffer.alloc(8);
  field.writeBigUInt64BE(BigInt(n));
  return field;
}

function bytes(value, what) {
  if (Buffer.isBuffer(value)) return value;
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") return Buffer.from(value, "utf8");
  throw new TypeError(`${what} is bytes (a Buffer, a Uint8Array or a string), not ${typeof value}`);
}

/** The self-address request: one byte. */
export function encodeSelfAddress() {
  return Buffer.from([SELF_ADDRESS]);
}

/** A send request: tag, reply-SURB flag, the 96-byte recipient, length, message. */
export function encodeSend(recipient, data, surb = false) {
  const to = bytes(recipient, "a recipient address");
  if (to.length !== ADDRESS_BYTES) {
    throw new RangeError(`a recipient address is ${ADDRESS_BYTES} bytes, not ${to.length}`);
  }
  const body = bytes(data, "a message");
  return Buffer.concat([Buffer.from([SEND, surb ? 1 : 0]), to, length(body.length), body]);
}

/** A reply request: tag, the SURB's length and bytes, the message's length and bytes. */
export function encodeReply(surb, data) {
  const through = bytes(surb, "a SURB");
  const body = bytes(data, "a message");
  return Buffer.concat([Buffer.from([REPLY]), length(through.length), through, length(body.length), body]);
}

/** A response that is not one of the protocol's. */
export class MalformedResponse extends Error {
  constructor(message) {
    super(message);
    this.name = "MalformedResponse";
  }
}

function lengthAt(message, offset, what) {
  if (message.length < offset + 8) throw new MalformedResponse(`received message ends inside its ${what} length`);
  const value = message.readBigUInt64BE(offset);
  offset += 8;
  if (BigInt(message.length) < BigInt(offset) + value) {
    throw new MalformedResponse(`received message ends inside its ${what}`);
  }
  return [Number(value), offset];
}

/**
 * Decodes one response message: {kind: "address", address}, {kind: "error", text} or
 * {kind: "received", data, surb}; throws MalformedResponse for anything else.
 */
export function decodeResponse(input) {
  const message = bytes(input, "a response");
  if (message.length === 0) throw new MalformedResponse("empty response");
  const tag = message[0];
  if (tag === SELF_ADDRESS_RESPONSE) {
    if (message.length !== 1 + ADDRESS_BYTES) {
      throw new MalformedResponse(`self-address response of ${message.length} bytes`);
    }
    return { kind: "address", address: Buffer.from(message.subarray(1)) };
  }
  if (tag === ERROR) return { kind: "error", text: message.subarray(1).toString("utf8") };
  if (tag !== RECEIVED) throw new MalformedResponse(`unknown response tag ${tag}`);
  if (message.length < 2 || (message[1] !== 0 && message[1] !== 1)) {
    throw new MalformedResponse("received message without a valid SURB flag");
  }
  let offset = 2;
  let surb = null;
  let size;
  if (message[1] === 1) {
    [size, offset] = lengthAt(message, offset, "SURB");
    surb = Buffer.from(message.subarray(offset, offset + size));
    offset += size;
  }
  [size, offset] = lengthAt(message, offset, "message");
  if (offset + size !== message.length) throw new MalformedResponse("trailing bytes after received message");
  return { kind: "received", data: Buffer.from(message.subarray(offset, offset + size)), surb };
}
