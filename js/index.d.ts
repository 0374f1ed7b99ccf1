/// <reference types="node" />
// The test kit for clients of localclient: its public names and their types.

/** One event of localclient --events: t, event, and the fields of its kind. */
export interface Event {
  t: number;
  event: string;
  [field: string]: unknown;
}

/** One endpoint of the network: its number (1…N), its WebSocket URL and its address (96 bytes). */
export interface Endpoint {
  readonly number: number;
  readonly url: string;
  readonly address: Buffer;
}

export type Bytes = Buffer | Uint8Array | string;
export type Recipient = Buffer | Uint8Array | Endpoint;
export type Fate = "delivered" | "lost" | "dropped" | "error" | "pending";

/** A served folder of a web page (servePage): give it to startNetwork({page}). */
export interface Page {
  /** http://127.0.0.1:PORT/ */
  readonly url: string;
  /** http://127.0.0.1:PORT, what localclient is told to allow (--allow-origin). */
  readonly origin: string;
  readonly dir: string;
  close(): Promise<void>;
}

export interface NetworkSettings {
  /** How many endpoints (default 1). */
  endpoints?: number;
  /** --latency, in its syntax: "fixed:MS", "uniform:MIN,MAX", "exp:MEAN[,HOPS]". */
  latency?: string;
  /** --loss, percent. */
  loss?: number;
  seed?: number | bigint;
  addressSeed?: number | bigint;
  clock?: "real" | "manual";
  /** --control 0 (default true). */
  control?: boolean;
  /** The program: default $LOCALCLIENT, else localclient on PATH. */
  program?: string;
  /** A served page: localclient allows its origin's openings (--allow-origin ORIGIN). */
  page?: Page;
  /** Origins to allow (--allow-origin), besides the page's. */
  allowOrigin?: string | string[];
  /** Any other option of localclient's: {maxSurbs: 4} is --max-surbs 4, true a bare flag, an array a repeated option. */
  options?: Record<string, string | number | bigint | boolean | null | undefined | Array<string | number>>;
  /** Deliveries never read by the test and messages on their way at stop are broken invariants too. */
  strict?: boolean;
  /** Called with the reason when the test asks for what this localclient lacks (the fixture skips the test). */
  missing?: ((reason: string) => void) | null;
}

export interface Timeout {
  /** Milliseconds (default 10000). */
  timeout?: number;
}

export interface ConnectSettings {
  /** The connection's name, in the opening's request target (ws://…/?name=NAME). */
  name?: string;
  /** A ping every so many milliseconds (none by default); the pongs are counted in Client.pongs. */
  pingInterval?: number;
  /** Requests as text frames instead of binary ones. */
  textFrames?: boolean;
}

/**
 * A received message: its bytes, its reply SURB (null without one), its message id (null for
 * one that no delivered event names, with the reason: a copy the duplicate fault wrote again),
 * and when it arrived (performance.now()).
 */
export interface Received {
  data: Buffer;
  surb: Buffer | null;
  message: string | null;
  reason: string | null;
  arrived: number;
}

/** One WebSocket connection to an endpoint, read all the time by the kit. */
export declare class Client {
  private constructor();
  /** The connection's number: the events' conn. */
  readonly conn: number;
  readonly endpoint: Endpoint;
  /** E.C: the connection's K-th send has the id E.C.K. */
  readonly idPrefix: string | null;
  readonly name: string | null;
  readonly network: Network;
  /** The pongs that answered this client's pings. */
  readonly pongs: number;
  /** The texts of the error responses not yet thrown. */
  readonly errors: string[];
  /** Whether the connection has ended, from either side. */
  readonly closed: boolean;
  /** The self-address request: this endpoint's own address. */
  address(options?: Timeout): Promise<Buffer>;
  /** A send request to an address or an endpoint; the message's id. */
  send(to: Recipient, data: Bytes, options?: { surb?: boolean }): Promise<string>;
  /** A reply through a SURB; its id (null for a SURB that no client of the network received). */
  reply(surb: Bytes, data: Bytes): Promise<string | null>;
  /** The next received message; NotReceived says what the events know when none comes. */
  receive(options?: Timeout): Promise<Received>;
  /** Any bytes as one message, for requests the protocol does not allow. */
  sendRaw(data: Bytes, options?: { text?: boolean }): Promise<void>;
  ping(data?: Buffer): void;
  /** Stops reading the connection, as a client that falls behind. */
  pauseReading(): void;
  resumeReading(): void;
  /** Ends the TCP connection at once, without a close frame. */
  abort(): Promise<void>;
  /** Closes the connection (never throws for one already gone). */
  close(options?: { code?: number; reason?: string }): Promise<void>;
}

export interface Delivery {
  message: string;
  from: number;
  to: number;
  due_in_ms: number;
  held: boolean;
}

export type FaultTarget = { endpoint: number } | { conn: number };

/** The control API of one running localclient; every method rejects with ControlError on a refusal. */
export declare class Control {
  constructor(url: string, onCall?: ((call: string, answer: unknown) => void | Promise<void>) | null);
  readonly url: string;
  network(): Promise<Record<string, unknown>>;
  setModel(settings: { latency?: string; loss?: number }): Promise<{ latency: string; loss: number; seed: number }>;
  setLink(from: number, to: number, settings: { latency?: string; loss?: number; down?: boolean }): Promise<Record<string, unknown>>;
  clearLink(from: number, to: number): Promise<void>;
  endpointDown(endpoint: number): Promise<void>;
  endpointUp(endpoint: number): Promise<void>;
  close(conn: number, options?: { code?: number; reason?: string }): Promise<void>;
  reset(conn: number): Promise<void>;
  deliveries(): Promise<Delivery[]>;
  hold(): Promise<void>;
  release(): Promise<void>;
  deliver(message: string): Promise<void>;
  /** The manual clock moved on by ms; the ids handed over, in order. */
  advance(ms: number): Promise<string[]>;
  /** True once nothing is in flight, false if still busy after timeoutMs (default 10000). */
  quiet(options?: { timeoutMs?: number }): Promise<boolean>;
  setFaults(faults: string[], target: FaultTarget): Promise<Record<string, unknown>>;
  clearFaults(target: FaultTarget): Promise<Record<string, unknown>>;
}

/** localclient started for a test: endpoints, events, clients, control, checked at stop. */
export declare class Network {
  private constructor();
  readonly program: string;
  /** The command line it runs. */
  readonly arguments: string[];
  readonly endpoints: Endpoint[];
  readonly clock: "real" | "manual" | null;
  readonly page: Page | null;
  /** The events so far, as objects, in order. */
  readonly events: Event[];
  /** The events as localclient wrote them. */
  readonly lines: string[];
  /** localclient's standard error so far, line by line. */
  readonly log: string[];
  readonly pid: number | undefined;
  readonly stopped: boolean;
  readonly hasControl: boolean;
  /** The control API (ControlError when there is none). */
  readonly control: Control;
  /** The exit status at stop (null when it had to be killed). */
  readonly exitStatus: number | null;
  /** What stop() found broken, the causes of the others first. */
  readonly problems: string[];
  /** After stop(), unless strict: the deliveries to the test's clients it never read. */
  readonly warnings: string[];
  readonly strict: boolean;
  /** The control calls that changed something, each [t, call]. */
  readonly controlCalls: Array<[number, string]>;
  endpoint(number: number): Endpoint;
  connect(endpoint?: number, settings?: ConnectSettings): Promise<Client>;
  /** The connection a client named in its opening (ws://…/?name=NAME), once it has opened. */
  connection(name: string, options?: Timeout): Promise<{ conn: number; idPrefix: string | null }>;
  waitFor(kind: string, fields?: Record<string, unknown>, options?: Timeout & { nth?: number }): Promise<Event>;
  waitForNth(kind: string, count: number, fields?: Record<string, unknown>, options?: Timeout): Promise<Event>;
  fate(message: string, options?: Timeout): Promise<Fate>;
  describe(message: string): Promise<string>;
  explainNothingFor(conn: number, received?: string[]): Promise<string>;
  /** Stops localclient (SIGTERM), checks the run; every event, or RunError naming each broken invariant. */
  stop(): Promise<Event[]>;
  writeEvents(file: string): string;
  writeChart(file: string, options?: { title?: string }): string;
}

export declare function startNetwork(settings?: NetworkSettings): Promise<Network>;
export declare function findProgram(program?: string): string;
export declare function supports(option: string, program?: string): boolean;
/** Serves a folder of a web page on a free port of the loopback host. */
export declare function servePage(dir: string): Promise<Page>;

export declare function loadSchema(): Record<string, unknown>;
export declare function schemaErrors(event: unknown): string[];
/** Every invariant the run broke, one text each (empty for a good run). */
export declare function checkRun(events: Event[], log?: string[], exitStatus?: number | null): string[];
/** The problem said as the cause of others (dropped events), or null. */
export declare function causeOf(problem: string): string | null;
/** What strict adds: each message still on its way at stop. */
export declare function onItsWayAtStop(events: Event[]): string[];
export declare function describeMessage(events: Event[], message: string, onItsWay?: ((message: string) => Promise<string | null>) | null): Promise<string>;
export declare function explainNothingFor(events: Event[], conn: number, received?: string[], onItsWay?: ((message: string) => Promise<string | null>) | null): Promise<string>;
export declare function renderChart(events: Event[], options?: { title?: string; calls?: Array<[number, string]>; clock?: "manual" | "real" | null; note?: string }): string;
export declare function parseEvents(text: string, name?: string): Event[];

export declare class LocalclientError extends Error {}
export declare class StartError extends LocalclientError {}
export declare class RunError extends LocalclientError {
  constructor(problems: string[], causes?: number);
  readonly problems: string[];
  /** How many of the first problems are causes of the others. */
  readonly causes: number;
}
export declare class ProtocolError extends LocalclientError {
  constructor(text: string, message?: string | null);
  readonly text: string;
  /** The id of the send it answers, when it answers one. */
  readonly messageId: string | null;
}
export declare class NotReceived extends LocalclientError {}
export declare class ControlError extends LocalclientError {
  constructor(status: number, text: string);
  readonly status: number;
  readonly text: string;
}

export declare namespace protocol {
  const ADDRESS_BYTES: 96;
  const SEND: 0;
  const REPLY: 1;
  const SELF_ADDRESS: 2;
  const ERROR: 0;
  const RECEIVED: 1;
  const SELF_ADDRESS_RESPONSE: 2;
  type Response =
    | { kind: "address"; address: Buffer }
    | { kind: "error"; text: string }
    | { kind: "received"; data: Buffer; surb: Buffer | null };
  function encodeSelfAddress(): Buffer;
  function encodeSend(recipient: Bytes, data: Bytes, surb?: boolean): Buffer;
  function encodeReply(surb: Bytes, data: Bytes): Buffer;
  function decodeResponse(message: Bytes): Response;
  class MalformedResponse extends Error {}
}
