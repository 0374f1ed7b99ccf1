// localclient's control API (--control) as methods: plain HTTP/1.1 with JSON bodies.
import http from "node:http";
import { ControlError } from "./errors.js";

// A call waits this long for its answer on top of what it asks the server to wait.
const CALL_TIMEOUT_MS = 30_000;

const fields = (object) => {
  const out = {};
  for (const [name, value] of Object.entries(object)) if (value !== undefined && value !== null) out[name] = value;
  return out;
};

/**
 * The control API of one running localclient. Every method rejects with ControlError, with the
 * server's status and text, when it refuses. Every change it makes is an event of the run.
 */
export class Control {
  constructor(url, onCall = null) {
    const parts = new URL(url);
    if (parts.protocol !== "http:" || !parts.port) throw new TypeError(`not a control URL: ${url}`);
    this.url = url;
    this._host = parts.hostname;
    this._port = Number(parts.port);
    this._onCall = onCall;
  }

  _call(method, path, body = undefined, waitMs = 0) {
    const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const headers = payload === null ? {} : { "Content-Type": "application/json", "Content-Length": payload.length };
    return new Promise((resolve, reject) => {
      const request = http.request(
        { host: this._host, port: this._port, method, path, headers, agent: false, timeout: CALL_TIMEOUT_MS + waitMs },
        (answer) => {
          const chunks = [];
          answer.on("data", (chunk) => chunks.push(chunk));
          answer.on("error", (error) => reject(new ControlError(0, `${method} ${path}: ${error.message}`)));
          answer.on("end", () => resolve({ status: answer.statusCode ?? 0, reason: answer.statusMessage ?? "", text: Buffer.concat(chunks).toString("utf8") }));
        },
      );
      request.on("timeout", () => request.destroy(new Error(`no answer within ${(CALL_TIMEOUT_MS + waitMs) / 1000} s`)));
      request.on("error", (error) => reject(new ControlError(0, `${method} ${path}: ${error.message}`)));
      request.end(payload ?? undefined);
    }).then(async ({ status, reason, text }) => {
      let value = null;
      if (text) {
        try {
          value = JSON.parse(text);
        } catch {
          value = null;
        }
      }
      if (this._onCall !== null && method !== "GET") {
        await this._onCall(`${method} ${path}` + (body === undefined ? "" : " " + JSON.stringify(body)), value);
      }
      if (status >= 400) {
        const why = value !== null && typeof value === "object" ? value.error : null;
        throw new ControlError(status, String(why || text || reason));
      }
      return value;
    });
  }

  /** GET /network: the clock, the model, the endpoints, their connections, the links. */
  network() {
    return this._call("GET", "/network");
  }

  /** PUT /model: the model for every request read from now on; the new model. */
  setModel({ latency, loss } = {}) {
    return this._call("PUT", "/model", fields({ latency, loss }));
  }

  /** PUT /links/A/B: the link from endpoint `from` to endpoint `to` gets its own settings. */
  setLink(from, to, { latency, loss, down } = {}) {
    return this._call("PUT", `/links/${from}/${to}`, fields({ latency, loss, down }));
  }

  /** DELETE /links/A/B: the link follows the model again. */
  async clearLink(from, to) {
    await this._call("DELETE", `/links/${from}/${to}`);
  }

  /** POST /endpoints/K/down: its connections closed (1001), its port closed. */
  async endpointDown(endpoint) {
    await this._call("POST", `/endpoints/${endpoint}/down`);
  }

  /** POST /endpoints/K/up: listening again on the same port, with the same address. */
  async endpointUp(endpoint) {
    await this._call("POST", `/endpoints/${endpoint}/up`);
  }

  /** POST /connections/N/close: a close frame from the network's side. */
  async close(conn, { code, reason } = {}) {
    const body = fields({ code, reason });
    await this._call("POST", `/connections/${conn}/close`, Object.keys(body).length ? body : undefined);
  }

  /** POST /connections/N/reset: the TCP connection reset at once. */
  async reset(conn) {
    await this._call("POST", `/connections/${conn}/reset`);
  }

  /** GET /deliveries: every message on its way, by due time then id. */
  deliveries() {
    return this._call("GET", "/deliveries");
  }

  /** POST /deliveries/hold: deliveries that come due are kept until release(). */
  async hold() {
    await this._call("POST", "/deliveries/hold");
  }

  /** POST /deliveries/release: every kept delivery handed over, in due order. */
  async release() {
    await this._call("POST", "/deliveries/release");
  }

  /** POST /deliveries/ID/deliver: that message handed over now. */
  async deliver(message) {
    await this._call("POST", `/deliveries/${encodeURIComponent(message)}/deliver`);
  }

  /** POST /clock/advance (manual clock): the ids handed over, in order. */
  async advance(ms) {
    const value = await this._call("POST", "/clock/advance", { ms });
    return value !== null && Array.isArray(value.delivered) ? [...value.delivered] : [];
  }

  /** GET /quiet: true as soon as nothing is in flight, false if still busy after timeoutMs. */
  async quiet({ timeoutMs = 10_000 } = {}) {
    const value = await this._call("GET", `/quiet?timeout_ms=${timeoutMs}`, undefined, timeoutMs);
    return Boolean(value !== null && value.quiet);
  }

  /**
   * PUT /endpoints/K/faults or /connections/N/faults: the faults of an endpoint (for the
   * connections that open on it from now on) or of a connection, in --fault syntax.
   */
  setFaults(faults, target) {
    if (!Array.isArray(faults)) throw new TypeError("faults are an array of faults in --fault syntax");
    return this._call("PUT", faultsPath(target), { faults: [...faults] });
  }

  /** DELETE /endpoints/K/faults or /connections/N/faults: none from now on. */
  clearFaults(target) {
    return this._call("DELETE", faultsPath(target));
  }
}

function faultsPath(target) {
  if (target && Number.isInteger(target.endpoint)) return `/endpoints/${target.endpoint}/faults`;
  if (target && Number.isInteger(target.conn)) return `/connections/${target.conn}/faults`;
  throw new TypeError("faults go on {endpoint: K} or {conn: N}");
}
