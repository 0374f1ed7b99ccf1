// A running localclient: started on free ports, its events read from the start, checked at stop.
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { Client } from "./client.js";
import { Control } from "./control.js";
import { ControlError, LocalclientError, NotReceived, RunError, StartError } from "./errors.js";
import { ENDINGS, describeMessage, explainNothingFor } from "./explain.js";
import { causeOf, checkRun, onItsWayAtStop } from "./invariants.js";
import { render } from "./chart.js";

// Generous: a busy CI machine may take long to start a process; nothing waits this long when
// all is well.
const START_TIMEOUT_MS = 30_000;
const STOP_TIMEOUT_MS = 15_000;

const features = new Map();

/** The options of `program --help` this kit uses when they are there (cached per file). */
export function programFeatures(program) {
  const key = `${program}\0${statSync(program).mtimeMs}`;
  if (!features.has(key)) {
    const help = spawnSync(program, ["--help"], { encoding: "utf8", timeout: START_TIMEOUT_MS });
    const text = help.stdout ?? "";
    const wanted = ["--control", "--exit-with-parent", "--clock", "--allow-origin", "?name="];
    features.set(key, new Set(wanted.filter((option) => text.includes(option))));
  }
  return features.get(key);
}

function which(name) {
  if (name.includes("/")) return name;
  for (const folder of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(folder || ".", name);
    try {
      accessSync(candidate, constants.X_OK);
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

/** The localclient to run: program, else $LOCALCLIENT, else localclient on PATH. */
export function findProgram(program = undefined) {
  const chosen = program || process.env.LOCALCLIENT || which("localclient");
  if (!chosen) throw new StartError("no localclient: give program, set LOCALCLIENT, or put localclient on PATH");
  const found = which(chosen) ?? chosen;
  try {
    accessSync(found, constants.X_OK);
    if (!statSync(found).isFile()) throw new Error("not a file");
  } catch {
    throw new StartError(`no localclient program at ${chosen}`);
  }
  return path.resolve(found);
}

/** Whether the localclient that startNetwork would run has that option ("--clock", say). */
export function supports(option, program = undefined) {
  try {
    return programFeatures(findProgram(program)).has(option);
  } catch {
    return false;
  }
}

function optionArguments(options) {
  const out = [];
  for (const [name, value] of Object.entries(options)) {
    const flag = "--" + name.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase()).replace(/_/g, "-");
    if (value === undefined || value === null || value === false) continue;
    if (value === true) out.push(flag);
    else if (Array.isArray(value)) for (const item of value) out.push(flag, String(item));
    else out.push(flag, String(value));
  }
  return out;
}

const repr = (value) => (typeof value === "string" ? `'${value}'` : JSON.stringify(value));

/**
 * Starts localclient on free ports with its events on a pipe read from the start, and resolves
 * once it is ready: {endpoints, latency, loss, seed, addressSeed, clock, control, program,
 * options} (options: any other option of localclient's, {maxSurbs: 4} for --max-surbs 4, true
 * for a bare flag, an array for a repeated option).
 */
export async function startNetwork(settings = {}) {
  const network = new Network(settings);
  try {
    await network._ready();
  } catch (error) {
    await network._terminate();
    throw error;
  }
  return network;
}

/** localclient started for a test: endpoints, events, clients, control, checked at stop. */
export class Network {
  /** @internal use startNetwork */
  constructor({
    endpoints = 1,
    latency,
    loss,
    seed,
    addressSeed,
    clock,
    control = true,
    program,
    page,
    allowOrigin,
    options = {},
    missing = null,
    strict = false,
  } = {}) {
    if (!Number.isInteger(endpoints) || endpoints < 1) throw new TypeError(`endpoints is a whole number from 1, not ${endpoints}`);
    this.program = findProgram(program);
    this._features = programFeatures(this.program);
    // What to do when the test asks for something this localclient lacks (the node:test
    // fixture skips the test); by default, the error that asking for it gives.
    this._missing = missing;
    if (clock !== undefined && clock !== null && !this._features.has("--clock")) this._lacks("--clock");
    const origins = [].concat(allowOrigin ?? [], page ? [page.origin] : []);
    const args = ["--port", "0", "--events", "-", "--endpoints", String(endpoints)];
    args.push(...optionArguments({ latency, loss, seed, addressSeed, clock, allowOrigin: origins.length ? origins : null }));
    if (control && this._features.has("--control")) args.push("--control", "0");
    if (this._features.has("--exit-with-parent")) args.push("--exit-with-parent");
    args.push(...optionArguments(options));
    this.arguments = [this.program, ...args];
    this.clock = clock ?? null;
    this.page = page ?? null;
    this.endpointCount = endpoints;
    this.strict = Boolean(strict);
    this.warnings = [];
    // What the test took of the deliveries to the kit's own connections, by conn.
    this._read = new Map();
    this._events = [];
    this._lines = [];
    this._log = [];
    this._problems = [];
    this._surbs = new Map();
    this._clients = [];
    this._waiters = new Set();
    this._eof = false;
    this._stopped = null;
    this._control = null;
    this.exitStatus = null;
    this.problems = [];
    this.endpoints = [];
    // The control calls that change something, each with the t it goes at among the events.
    this.controlCalls = [];
    this._process = spawn(this.program, args, { stdio: ["ignore", "pipe", "pipe"] });
    this._spawnError = null;
    // A network a test forgot to stop keeps no Node process alive (and --exit-with-parent then
    // stops localclient); whatever waits on it has a timer of its own.
    this._process.unref();
    this._process.stdout.unref?.();
    this._process.stderr.unref?.();
    this._exited = new Promise((resolve) => {
      this._process.on("error", (error) => {
        this._spawnError = error;
        this._eof = true;
        this._notify();
        resolve(null);
      });
      this._process.on("close", (code, signal) => resolve(code ?? (signal ? null : 0)));
    });
    let number = 0;
    const events = readline.createInterface({ input: this._process.stdout, crlfDelay: Infinity });
    events.on("line", (line) => {
      number += 1;
      this._lines.push(line);
      let event;
      try {
        event = JSON.parse(line);
        if (event === null || typeof event !== "object" || Array.isArray(event)) throw new Error("not an object");
      } catch (error) {
        this._problems.push(`events line ${number} is not a JSON object (${error.message}): ${JSON.stringify(line)}`);
        return;
      }
      this._events.push(event);
      this._notify();
    });
    this._eventsDone = new Promise((resolve) => events.on("close", resolve)).then(() => {
      this._eof = true;
      this._notify();
    });
    const log = readline.createInterface({ input: this._process.stderr, crlfDelay: Infinity });
    log.on("line", (line) => this._log.push(line));
    this._logDone = new Promise((resolve) => log.on("close", resolve));
  }

  // --- start and stop -------------------------------------------------------------------

  async _ready() {
    const ready = await this._wait(
      (events) => events.find((e) => e.event === "ready") ??
        (events.filter((e) => e.event === "listening").length === this.endpointCount && !this._features.has("--control")
          ? events[events.length - 1]
          : undefined),
      START_TIMEOUT_MS,
    );
    if (ready === undefined) {
      if (!this._eof) throw new StartError(`localclient was not ready within ${START_TIMEOUT_MS / 1000} s: ${this.arguments.join(" ")}`);
      if (this._spawnError) throw new StartError(`cannot run ${this.program}: ${this._spawnError.message}`);
      const status = await this._exited;
      await this._logDone;
      const lines = this._log.filter((line) => line.trim());
      const own = lines.find((line) => line.startsWith("localclient: "));
      throw new StartError(own ?? lines[0] ?? `localclient exited with status ${status}`);
    }
    this.endpoints = this._events
      .filter((e) => e.event === "listening")
      .sort((a, b) => a.endpoint - b.endpoint)
      .map((e) => Object.freeze({ number: e.endpoint, url: e.url, address: Buffer.from(e.address, "hex") }));
    const control = this._events.find((e) => e.event === "control");
    this._control = control ? new Control(control.url, (call, answer) => this._noteControlCall(call, answer)) : null;
  }

  async _terminate() {
    if (this._process.exitCode === null && this._process.signalCode === null && !this._spawnError) {
      this._process.kill("SIGTERM");
      const timer = setTimeout(() => {
        this._killed = true;
        this._process.kill("SIGKILL");
      }, STOP_TIMEOUT_MS);
      const status = await this._exited;
      clearTimeout(timer);
      this.exitStatus = this._killed ? null : status;
    } else {
      this.exitStatus = await this._exited;
    }
    await Promise.all([this._eventsDone, this._logDone]);
  }

  /**
   * Stops localclient (SIGTERM), checks the run, and resolves to every event of it; rejects
   * with RunError naming each invariant the run broke. A second call resolves to the events
   * without checking again.
   */
  async stop() {
    if (this._stopped !== null) return [...(await this._stopped)];
    let done;
    this._stopped = new Promise((resolve) => {
      done = resolve;
    });
    await this._terminate();
    await Promise.all(this._clients.map((client) => client.close().catch(() => {})));
    const events = [...this._events];
    done(events);
    let problems = [...this._problems, ...checkRun(events, this._log, this.exitStatus)];
    const unread = this._unread(events).map(([conn, message]) => `${message} was delivered to conn ${conn} and never read by the test`);
    if (this.strict) problems = problems.concat(unread, onItsWayAtStop(events));
    else this.warnings = unread;
    // A problem that causes others comes first, said as their cause.
    const causes = problems.map(causeOf).filter((cause) => cause !== null);
    this.problems = [...causes, ...problems.filter((problem) => causeOf(problem) === null)];
    if (this.problems.length) throw new RunError(this.problems, causes.length);
    return [...events];
  }

  /** The process id of localclient. */
  get pid() {
    return this._process.pid;
  }

  /** Whether stop() has run. */
  get stopped() {
    return this._stopped !== null;
  }

  // --- the events -----------------------------------------------------------------------

  /** The events so far, in order. */
  get events() {
    return [...this._events];
  }

  /** localclient's standard error so far, line by line. */
  get log() {
    return [...this._log];
  }

  /** The events as localclient wrote them, one JSON text each. */
  get lines() {
    return [...this._lines];
  }

  _notify() {
    for (const wake of this._waiters) wake();
  }

  // The first thing accept(events) finds, or undefined once timeoutMs pass (or the events end).
  _wait(accept, timeoutMs) {
    const now = accept(this._events);
    if (now !== undefined || this._eof) return Promise.resolve(now);
    return new Promise((resolve) => {
      const finish = (value) => {
        clearTimeout(timer);
        this._waiters.delete(wake);
        resolve(value);
      };
      const wake = () => {
        const found = accept(this._events);
        if (found !== undefined || this._eof) finish(found);
      };
      const timer = setTimeout(() => finish(undefined), timeoutMs);
      this._waiters.add(wake);
    });
  }

  static _matches(event, kind, fields) {
    return event.event === kind && Object.entries(fields).every(([k, v]) => event[k] === v);
  }

  /**
   * The first event of that kind with those fields, already seen or still to come:
   * waitFor("delivered", {message: "1.1.1"}) or waitFor("closed", {conn: 3}). Rejects with
   * NotReceived when none comes within timeout milliseconds (or localclient has stopped).
   */
  waitFor(kind, fields = {}, { timeout = 10_000, nth = 1 } = {}) {
    return this.waitForNth(kind, nth, fields, { timeout });
  }

  /** The count-th event of that kind with those fields (1 for the first). */
  async waitForNth(kind, count, fields = {}, { timeout = 10_000 } = {}) {
    const found = await this._wait((events) => {
      let seen = 0;
      for (const candidate of events) {
        if (Network._matches(candidate, kind, fields) && ++seen === count) return candidate;
      }
      return undefined;
    }, timeout);
    if (found !== undefined) return found;
    const what = Object.entries(fields).map(([k, v]) => `${k}=${repr(v)}`).join(", ");
    const ordinal = count === 1 ? "" : ` number ${count}`;
    const where = this._eof ? "before localclient stopped" : `within ${timeout / 1000} s`;
    let text = `no ${kind} event${ordinal}${what ? " with " + what : ""} ${where}`;
    if (typeof fields.message === "string") text += `: ${await this.describe(fields.message)}`;
    throw new NotReceived(text);
  }

  /**
   * How message ended: "delivered", "lost", "dropped", "error", or "pending" when it is still
   * on its way after timeout milliseconds (or was at stop).
   */
  async fate(message, { timeout = 10_000 } = {}) {
    const found = await this._wait((events) => events.find((e) => e.message === message && ENDINGS.includes(e.event)), timeout);
    return found === undefined ? "pending" : found.event;
  }

  /** What the events know of one message, in a few words ("1.1.3 was lost"). */
  describe(message) {
    return describeMessage(this.events, message, (m) => this._onItsWay(m));
  }

  async _onItsWay(message) {
    if (this._control === null || this.stopped) return null;
    try {
      for (const delivery of await this._control.deliveries()) {
        if (delivery.message !== message) continue;
        if (delivery.held) return `${message} is held (deliveries are held: release or deliver it)`;
        const due = Math.round(Number(delivery.due_in_ms ?? 0));
        return `${message} is due in ${due} ms` + (this.clock === "manual" ? " (advance the manual clock)" : "");
      }
    } catch (error) {
      if (!(error instanceof ControlError)) throw error;
    }
    return null;
  }

  /** What the events know of the messages that could still arrive on conn. */
  explainNothingFor(conn, received = []) {
    return explainNothingFor(this.events, conn, received, (m) => this._onItsWay(m));
  }

  _noteClient(conn) {
    if (!this._read.has(conn)) this._read.set(conn, []);
  }

  _noteRead(conn, message) {
    this._read.get(conn)?.push(message);
  }

  // The deliveries to the kit's own connections that the test never took: [conn, id] each.
  _unread(events) {
    const out = [];
    for (const [conn, read] of this._read) {
      const left = [...read];
      for (const event of events) {
        if (event.event !== "delivered" || event.conn !== conn) continue;
        const at = left.indexOf(event.message);
        if (at >= 0) left.splice(at, 1);
        else out.push([conn, String(event.message)]);
      }
    }
    return out;
  }

  // --- SURBs, seen as they arrive -------------------------------------------------------

  _noteSurb(surb, message) {
    this._surbs.set(Buffer.from(surb).toString("hex"), message);
  }

  _messageOfSurb(surb) {
    return this._surbs.get(Buffer.from(surb).toString("hex")) ?? null;
  }

  // --- endpoints, clients, control ------------------------------------------------------

  /** Endpoint number (1…N). */
  endpoint(number) {
    const found = this.endpoints.find((e) => e.number === number);
    if (!found) throw new LocalclientError(`no endpoint ${number}: the network has ${this.endpoints.length}`);
    return found;
  }

  /**
   * A Client on endpoint k (1…N), its conn known when the promise resolves. Settings: name (in
   * the opening's request target), pingInterval (ms), textFrames (requests as text frames).
   */
  async connect(endpoint = 1, settings = {}) {
    if (settings.name !== undefined && !this._features.has("?name=")) this._lacks("connection names (?name=)");
    const client = await Client.open(this, this.endpoint(endpoint), settings);
    this._clients.push(client);
    return client;
  }

  /**
   * The connection a client named in its opening (ws://…/?name=NAME), once it has opened:
   * {conn, idPrefix}. For a client the kit does not drive: a web page's, another program's.
   */
  async connection(name, { timeout = 10_000 } = {}) {
    if (!this._features.has("?name=")) this._lacks("connection names (?name=)");
    // The named event: written when the opening that names the connection is answered 101.
    const named = (events) => events.find((e) => e.event === "named" && e.name === name);
    const found = await this._wait(named, timeout);
    if (found === undefined) {
      const names = this._events.filter((e) => e.event === "named").map((e) => `${e.name} (conn ${e.conn})`);
      throw new NotReceived(`no connection named ${repr(name)} ${this._eof ? "before localclient stopped" : `within ${timeout / 1000} s`}` +
        (names.length ? `: the named ones are ${names.join(", ")}` : ": no connection was named"));
    }
    return { conn: found.conn, idPrefix: typeof found.id_prefix === "string" ? found.id_prefix : null };
  }

  /** Whether the control API is there (control: true and a localclient that has one). */
  get hasControl() {
    return this._control !== null;
  }

  /** The control API (ControlError when the network was started without one). */
  get control() {
    if (this._control === null) {
      if (!this._features.has("--control")) this._lacks("--control");
      throw new ControlError(0, "no control API: the network was started with control: false");
    }
    return this._control;
  }

  _lacks(option) {
    const text = `${this.program} has no ${option}`;
    if (this._missing !== null) this._missing(text);
    if (option === "--control") throw new ControlError(0, `no control API: ${text}`);
    throw new StartError(text);
  }

  async _noteControlCall(call, answer) {
    // Where the call goes among the events: just before the first delivery it made (an
    // advance's), else after the last event seen so far.
    const delivered = answer !== null && typeof answer === "object" ? answer.delivered : undefined;
    if (Array.isArray(delivered) && delivered.length && typeof delivered[0] === "string") {
      try {
        const first = await this.waitFor("delivered", { message: delivered[0] }, { timeout: 5_000 });
        this.controlCalls.push([first.t - 1e-7, call]);
        return;
      } catch (error) {
        if (!(error instanceof NotReceived)) throw error;
      }
    }
    const events = this._events;
    this.controlCalls.push([events.length ? events[events.length - 1].t : 0, call]);
  }

  // --- the record -----------------------------------------------------------------------

  /** The events as localclient wrote them, to a JSON Lines file. */
  writeEvents(file) {
    writeFileSync(file, this._lines.map((line) => line + "\n").join(""), "utf8");
    return file;
  }

  /** The run's message sequence chart, as SVG. */
  writeChart(file, { title = "" } = {}) {
    // The calls that write no event of their own: clock advances.
    const calls = this.controlCalls.filter(([, call]) => call.startsWith("POST /clock/advance"));
    writeFileSync(file, render(this.events, { title, calls }), "utf8");
    return file;
  }
}
