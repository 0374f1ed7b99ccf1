// A client of one endpoint: one WebSocket connection, read all the time by the kit.
//
// Nothing in the protocol is lock-step: every message is taken as it arrives and sorted
// (self-address responses, error responses, received messages), so a send never waits for an
// answer and a delivery never hides behind a response.
import WebSocket from "ws";
import * as protocol from "./protocol.js";
import { LocalclientError, NotReceived, ProtocolError } from "./errors.js";

export const CONNECTION_HEADER = "localclient-connection";
export const ID_PREFIX_HEADER = "localclient-id-prefix";

// How long a client waits for the events that name what it did (its open, its sends, its
// deliveries); they are written as it happens, so this is only a deadline against faults.
const EVENT_DEADLINE_MS = 30_000;

const seconds = (ms) => `${ms / 1000}`;

// How long a message that has arrived may wait for its delivered event past the receive's time.
const ARRIVAL_GRACE_MS = 2_000;

/**
 * What the events say arrives on conn, in order: each delivery, and each copy the duplicate
 * fault wrote (its fault event comes just before the delivery it copies).
 */
export function arrivalsOf(events, conn) {
  const plan = [];
  let copyNext = false;
  for (const event of events) {
    if (event.conn !== conn) continue;
    if (event.event === "fault" && event.fault === "duplicate") copyNext = true;
    else if (event.event === "delivered") {
      plan.push({ message: String(event.message), copy: false });
      if (copyNext) plan.push({ message: String(event.message), copy: true });
      copyNext = false;
    }
  }
  return plan;
}

function addressOf(to) {
  if (Buffer.isBuffer(to) || to instanceof Uint8Array) return to;
  if (to && (Buffer.isBuffer(to.address) || to.address instanceof Uint8Array)) return to.address;
  throw new TypeError("a recipient is an address (96 bytes) or an endpoint");
}

// The error responses that answer a send request that has an id (see the manual's error texts).
const answersASend = (text) => text === "unknown recipient address" || text.startsWith("out of memory budget");

/** The URL of an endpoint with a connection name in its request target. */
export function namedUrl(url, name) {
  if (name === undefined || name === null) return url;
  const target = new URL(url);
  target.searchParams.set("name", name);
  return target.toString();
}

/** One WebSocket connection to an endpoint (Network.connect). */
export class Client {
  /** @internal */
  constructor(network, endpoint, socket, conn, idPrefix, settings) {
    this.network = network;
    network._noteClient(conn);
    this.endpoint = endpoint;
    this.conn = conn;
    this.idPrefix = idPrefix;
    this.name = settings.name ?? null;
    this._socket = socket;
    this._text = Boolean(settings.textFrames);
    this._sends = 0;
    this._received = 0;
    this._receivedIds = [];
    this._addresses = [];
    this._messages = [];
    // Error responses not yet thrown: the text and its place among the connection's error
    // events of that text (0 for one that names no message).
    this._errors = [];
    this._errorCounts = new Map();
    this._waiters = new Set();
    this._closedReason = null;
    this._closing = null;
    this.pongs = 0;
    // As the network's process: a client left open keeps no Node process alive.
    socket._socket?.unref?.();
    socket.on("message", (data) => this._take(Array.isArray(data) ? Buffer.concat(data) : Buffer.from(data)));
    socket.on("pong", () => {
      this.pongs += 1;
    });
    // What failed the connection on this side (a frame the protocol does not allow, say).
    this._failure = null;
    socket.on("error", (error) => {
      this._failure ??= error.message;
    });
    this._ended = new Promise((resolve) => {
      socket.on("close", (code, reason) => {
        const text = reason.toString("utf8") || (this._failure ?? "");
        this._closedReason = `closed (code ${code}${text ? ": " + text : ""})`;
        this._arrived();
        resolve();
      });
    });
    this._pinger = null;
    if (settings.pingInterval) {
      this._pinger = setInterval(() => this.ping(), settings.pingInterval);
      this._pinger.unref();
    }
  }

  /** Connects to the endpoint and learns the connection's number and id prefix. */
  static open(network, endpoint, settings = {}) {
    const url = namedUrl(endpoint.url, settings.name);
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url, {
        perMessageDeflate: false,
        maxPayload: 0,
        handshakeTimeout: EVENT_DEADLINE_MS,
      });
      let headers = null;
      socket.on("upgrade", (response) => {
        headers = response.headers;
      });
      socket.once("unexpected-response", (request, response) => {
        const status = response.statusCode;
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const body = Buffer.concat(chunks).toString("utf8").trim();
          reject(new LocalclientError(`the opening of ${url} was answered ${status}${body ? ": " + body : ""}`));
        });
        response.on("error", () => reject(new LocalclientError(`the opening of ${url} was answered ${status}`)));
        request.destroy();
      });
      socket.once("error", (error) => reject(new LocalclientError(`cannot connect to ${url}: ${error.message}`)));
      socket.once("open", async () => {
        try {
          const connText = headers?.[CONNECTION_HEADER];
          const idPrefix = headers?.[ID_PREFIX_HEADER] ?? null;
          let conn;
          if (typeof connText === "string" && /^\d+$/.test(connText)) conn = Number(connText);
          else {
            // A localclient without the header: the open event with this socket's port says it.
            const local = socket._socket;
            const event = await network.waitFor("open", { peer: `${local.localAddress}:${local.localPort}` }, { timeout: EVENT_DEADLINE_MS });
            conn = event.conn;
          }
          resolve(new Client(network, endpoint, socket, conn, idPrefix, settings));
        } catch (error) {
          socket.terminate();
          reject(error);
        }
      });
    });
  }

  _take(data) {
    let response;
    try {
      response = protocol.decodeResponse(data);
    } catch (error) {
      this._errors.push([`malformed response: ${error.message}`, 0]);
      this._arrived();
      return;
    }
    if (response.kind === "address") this._addresses.push(response.address);
    else if (response.kind === "error") {
      // An error response that answers a send has an error event naming the send's id: the
      // k-th response with that text on this connection is the k-th such event. Any other
      // (a malformed request, a served fault) names no message.
      let number = 0;
      if (answersASend(response.text)) {
        number = (this._errorCounts.get(response.text) ?? 0) + 1;
        this._errorCounts.set(response.text, number);
      }
      this._errors.push([response.text, number]);
    } else this._messages.push([response, performance.now()]);
    this._arrived();
  }

  _arrived() {
    for (const wake of this._waiters) wake();
  }

  // Whether queue has something within timeoutMs (also returns early on an error or the end).
  _wait(queue, timeoutMs) {
    if (queue.length || this._errors.length || this._closedReason !== null) return Promise.resolve(queue.length > 0);
    return new Promise((resolve) => {
      const wake = () => {
        if (queue.length || this._errors.length || this._closedReason !== null) finish();
      };
      const finish = () => {
        clearTimeout(timer);
        this._waiters.delete(wake);
        resolve(queue.length > 0);
      };
      const timer = setTimeout(finish, timeoutMs);
      this._waiters.add(wake);
    });
  }

  async _throwError() {
    if (!this._errors.length) return;
    const [text, number] = this._errors.shift();
    let message = null;
    if (number) {
      const event = await this.network.waitForNth("error", number, { conn: this.conn, text }, { timeout: EVENT_DEADLINE_MS });
      message = typeof event.message === "string" ? event.message : null;
    }
    throw new ProtocolError(text, message);
  }

  _write(bytes) {
    return new Promise((resolve, reject) => {
      if (this._socket.readyState !== WebSocket.OPEN) {
        reject(new LocalclientError(`conn ${this.conn} is ${this._closedReason ?? "closing"}`));
        return;
      }
      this._socket.send(bytes, { binary: !this._text }, (error) =>
        error ? reject(new LocalclientError(`conn ${this.conn}: ${error.message}`)) : resolve(),
      );
    });
  }

  /** The self-address request: this endpoint's own address. */
  async address({ timeout = 10_000 } = {}) {
    await this._write(protocol.encodeSelfAddress());
    const arrived = await this._wait(this._addresses, timeout);
    await this._throwError(); // an error response that came first, answering an earlier request
    if (!arrived) {
      throw new NotReceived(`no self-address response on conn ${this.conn} within ${seconds(timeout)} s` +
        (this._closedReason ? `; ${this._closedReason}` : ""));
    }
    return this._addresses.shift();
  }

  /** A send request to an address (or an endpoint); the message's id, once it is written. */
  async send(to, data, { surb = false } = {}) {
    const bytes = protocol.encodeSend(addressOf(to), data, surb);
    this._sends += 1;
    const count = this._sends;
    await this._write(bytes);
    if (this.idPrefix !== null) return `${this.idPrefix}.${count}`;
    // Without the prefix header, the connection's K-th send event names it.
    const event = await this.network.waitForNth("send", count, { conn: this.conn }, { timeout: EVENT_DEADLINE_MS });
    return String(event.message);
  }

  /** A reply request through a SURB; its id (null for a SURB no client of the network received). */
  async reply(surb, data) {
    await this._write(protocol.encodeReply(surb, data));
    const carrier = this.network._messageOfSurb(surb);
    return carrier === null ? null : carrier + "r";
  }

  /** Any bytes as one message, for requests the protocol does not allow ({text: true}: a text frame). */
  sendRaw(data, { text = this._text } = {}) {
    const bytes = typeof data === "string" ? Buffer.from(data, "utf8") : Buffer.from(data);
    return new Promise((resolve, reject) => {
      if (this._socket.readyState !== WebSocket.OPEN) {
        reject(new LocalclientError(`conn ${this.conn} is ${this._closedReason ?? "closing"}`));
        return;
      }
      this._socket.send(bytes, { binary: !text }, (error) => (error ? reject(new LocalclientError(error.message)) : resolve()));
    });
  }

  /** The next received message; NotReceived says what the events know when none comes. */
  async receive({ timeout = 10_000 } = {}) {
    const deadline = Date.now() + timeout;
    const arrived = await this._wait(this._messages, timeout);
    await this._throwError();
    if (!arrived) {
      const explanation = await this.network.explainNothingFor(this.conn, [...this._receivedIds]);
      const closed = this._closedReason ? ` (${this._closedReason})` : "";
      throw new NotReceived(`nothing arrived on conn ${this.conn} within ${seconds(timeout)} s${closed}: ${explanation}`);
    }
    const [message, at] = this._messages.shift();
    // Its id is the next arrival the events say this connection has: a delivery, or a copy that
    // the duplicate fault wrote again (no event of its own). Its event follows it closely; the
    // wait for it keeps to the receive's time, but for a little grace.
    const used = this._received;
    const plan = await this.network._wait((events) => {
      const arrivals = arrivalsOf(events, this.conn);
      return arrivals.length > used ? arrivals : undefined;
    }, Math.max(deadline - Date.now(), ARRIVAL_GRACE_MS));
    if (plan === undefined) {
      return { data: message.data, surb: message.surb, message: null, reason: `no delivered event on conn ${this.conn} names it`, arrived: at };
    }
    this._received += 1;
    const arrival = plan[used];
    this.network._noteRead(this.conn, arrival.message);
    if (arrival.copy) {
      return { data: message.data, surb: message.surb, message: null, arrived: at,
        reason: `a copy of ${arrival.message} that the fault duplicate wrote again: it has no delivered event of its own` };
    }
    this._receivedIds.push(arrival.message);
    if (message.surb !== null) this.network._noteSurb(message.surb, arrival.message);
    return { data: message.data, surb: message.surb, message: arrival.message, reason: null, arrived: at };
  }

  /** A ping (the kit counts the pongs in pongs). */
  ping(data = Buffer.alloc(0)) {
    if (this._socket.readyState === WebSocket.OPEN) this._socket.ping(data);
  }

  /** Stops reading the connection (its bytes wait in the kernel), as a client that falls behind. */
  pauseReading() {
    this._socket.pause();
  }

  /** Reads the connection again. */
  resumeReading() {
    this._socket.resume();
  }

  /** The texts of the error responses not yet thrown. */
  get errors() {
    return this._errors.map(([text]) => text);
  }

  /** Whether the connection has ended, from either side. */
  get closed() {
    return this._closedReason !== null;
  }

  /** Ends the TCP connection at once, without a close frame. */
  async abort() {
    this._stopPinging();
    this._socket.terminate();
    await this._ended;
  }

  /** Closes the connection (never throws for one already gone). */
  async close({ code, reason } = {}) {
    this._stopPinging();
    if (this._closedReason === null) {
      try {
        this._socket.close(code, reason);
      } catch {
        this._socket.terminate();
      }
      const timer = setTimeout(() => this._socket.terminate(), EVENT_DEADLINE_MS);
      await this._ended;
      clearTimeout(timer);
    }
  }

  _stopPinging() {
    if (this._pinger !== null) clearInterval(this._pinger);
    this._pinger = null;
  }
}
