// The run as a sequence chart: where every lifeline, arrow, mark and label of a run's events
// goes. Pure (no DOM): the page draws what this returns, a test checks it in Node, and the
// kit's SVG chart (python/localclient/chart.py) follows the same rules.
//
// Time runs down, one row per event drawn; one column per connection, grouped by endpoint.
// Every text is a box of a monospace font, so its size is known here, and no two boxes overlap:
// each label tries its places in order (along its arrow, beside its mark) and takes the first
// free one; a label with no free place near its arrow goes to the margin on the right, with a
// leader line to it.

export const STYLE = Object.freeze({
  column: 170, // the width of a connection's column
  row: 22, // the height of an event's row
  left: 104, // the time axis
  top: 64, // the endpoints' and connections' headers
  right: 40, // room after the last column (the margin's labels go further right)
  font: 11, // px, monospace
  charWidth: 6.8, // px per character, at least what a monospace font of that size takes
  labelHeight: 14,
  gap: 2, // between two labels
});

// The start of a run, not drawn as rows (a model after start-up is a change, and drawn).
const STARTUP = new Set(["listening", "ready", "control"]);
// A connection's name: its lifeline's header says it, no row of its own.
const UNROWED = new Set([...STARTUP, "named"]);
// Changes made through the control API (and the kit's notes of calls that write no event).
export const MARK_KINDS = new Set(["model", "link", "endpoint", "deliveries", "faults", "clock", "call"]);
// The kinds a filter may leave out (an open stays: the connection's lifeline starts there).
export const KINDS = ["closed", "send", "reply", "delivered", "lost", "dropped", "pending",
  "error", "fault", "paused", "resumed", "model", "link", "endpoint", "deliveries", "faults", "clock", "call"];

/** The events of a JSON Lines text; an Error naming the first line that is not an event. */
export function parseEvents(text, name = "events") {
  const events = [];
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) continue;
    let event;
    try {
      event = JSON.parse(line);
    } catch (error) {
      throw new Error(`${name} line ${i + 1} is not JSON: ${error.message}`);
    }
    if (!isEvent(event)) throw new Error(`${name} line ${i + 1} is not an event: ${line.slice(0, 80)}`);
    events.push(event);
  }
  return events;
}

export function isEvent(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) && typeof value.event === "string";
}

/** A message's own id without the reply's "r": the id of the message a reply answers. */
export function baseId(id) {
  return id.endsWith("r") ? id.slice(0, -1) : id;
}

/** A delay as people read it: 12.04 ms, 3.5 s, 12.3 min, 1.5 h. */
export function duration(ms) {
  const a = Math.abs(ms);
  const sign = ms < 0 ? "-" : "";
  if (a < 1000) return `${sign}${trim(a.toPrecision(4))} ms`;
  if (a < 60000) return `${sign}${trim((a / 1000).toPrecision(3))} s`;
  if (a < 3600000) return `${sign}${trim((a / 60000).toPrecision(3))} min`;
  return `${sign}${trim((a / 3600000).toPrecision(3))} h`;
}

function trim(text) {
  // 12.00 -> 12, 1.500 -> 1.5, and no exponent for small values
  if (text.includes("e")) text = Number(text).toString();
  return text.includes(".") ? text.replace(/\.?0+$/, "") : text;
}

/** A reading of the network's clock on the axis: ms to the microsecond, then seconds. */
export function clockText(ms) {
  if (ms < 1000) return `${ms.toFixed(3)} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(4)} s`;
  const minutes = Math.floor(ms / 60000);
  if (minutes < 60) return `${minutes} min ${((ms % 60000) / 1000).toFixed(1)} s`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

/** The text of a change's mark. */
export function markText(e) {
  switch (e.event) {
    case "model":
      return `model: latency ${e.latency}, loss ${e.loss}%`;
    case "link": {
      const settings = [];
      if (e.latency !== undefined) settings.push(`latency ${e.latency}`);
      if (e.loss !== undefined) settings.push(`loss ${e.loss}%`);
      if (e.down !== undefined) settings.push(e.down ? "down" : "up");
      return `link ${e.from}→${e.to}: ${settings.length ? settings.join(", ") : "follows the model"}`;
    }
    case "endpoint":
      return `endpoint ${e.endpoint} ${e.up ? "up" : "down"}`;
    case "deliveries":
      return e.held ? "deliveries held" : "deliveries released";
    case "faults": {
      const on = e.conn !== undefined ? `conn ${e.conn}` : `endpoint ${e.endpoint}`;
      const faults = Array.isArray(e.faults) ? e.faults : [];
      return faults.length ? `faults on ${on}: ${faults.join(", ")}` : `faults on ${on} cleared`;
    }
    case "clock":
      return e.now_ms !== undefined ? `clock at ${clockText(Number(e.now_ms))}` : "clock";
    case "call":
      return String(e.call);
    default:
      return e.event;
  }
}

/** How far a clock advance moved the clock: the ms of a kit's "POST /clock/advance {...}" note. */
function advanceOf(e) {
  if (e.event === "clock" && typeof e.ms === "number") return e.ms;
  if (e.event !== "call") return null;
  const found = /^POST \/clock\/advance\s*(\{.*\})\s*$/.exec(String(e.call));
  if (!found) return null;
  try {
    const body = JSON.parse(found[1]);
    return typeof body.ms === "number" ? body.ms : null;
  } catch {
    return null;
  }
}

/**
 * What the events say of the run: connections, endpoints, messages and their fates.
 * calls: [t, text] notes of control calls that write no event (a clock advance), merged in
 * where they were made.
 */
export function readRun(events, calls = []) {
  if (calls.length) {
    const merged = [];
    const waiting = [...calls].sort((a, b) => a[0] - b[0]);
    for (const e of events) {
      while (waiting.length && waiting[0][0] < Number(e.t ?? 0)) {
        const [t, call] = waiting.shift();
        merged.push({ t, event: "call", call });
      }
      merged.push(e);
    }
    for (const [t, call] of waiting) merged.push({ t, event: "call", call });
    events = merged;
  }
  const run = {
    events,
    endpoints: new Map(), // number -> {endpoint, url}
    conns: new Map(), // conn -> {conn, endpoint, name, peer, open, closed, reason}
    messages: new Map(), // id -> {id, send, conn, to, bytes, surb, fates: [index]}
    manual: false,
    started: 0, // the index of the first event after the start-up
  };
  let rows = 0;
  events.forEach((e, i) => {
    const kind = e.event;
    if (kind === "listening") run.endpoints.set(e.endpoint, { endpoint: e.endpoint, url: e.url });
    else if (kind === "ready") {
      for (let n = 1; n <= Number(e.endpoints) || 0; n++) {
        if (!run.endpoints.has(n)) run.endpoints.set(n, { endpoint: n });
      }
    }
    if (STARTUP.has(kind) || (kind === "model" && rows === 0)) {
      run.started = i + 1;
      return;
    }
    rows++;
    if (kind === "open") {
      if (!run.endpoints.has(e.endpoint)) run.endpoints.set(e.endpoint, { endpoint: e.endpoint });
      run.conns.set(e.conn, {
        conn: e.conn, endpoint: e.endpoint, name: typeof e.name === "string" ? e.name : null,
        peer: e.peer ?? null, open: i, closed: null, reason: null,
      });
    } else if (kind === "named") {
      const conn = run.conns.get(e.conn);
      if (conn && typeof e.name === "string") conn.name = e.name;
    } else if (kind === "closed") {
      const conn = run.conns.get(e.conn);
      if (conn) {
        conn.closed = i;
        conn.reason = e.reason;
      }
    } else if ((kind === "send" || kind === "reply") && typeof e.message === "string") {
      run.messages.set(e.message, {
        id: e.message, send: i, conn: e.conn, to: kind === "send" ? e.to ?? null : null,
        bytes: e.bytes, surb: !!e.surb, reply: kind === "reply", fates: [],
      });
    } else if (["delivered", "lost", "dropped", "pending", "error"].includes(kind) && typeof e.message === "string") {
      const message = run.messages.get(e.message);
      if (message) message.fates.push(i);
    }
    if (kind === "delivered" && e.clock_ms !== undefined) run.manual = true;
    if (advanceOf(e) !== null) run.manual = true;
  });
  return run;
}

/** Whether an event concerns what a filter keeps; see filterEvents. */
function involves(run, e, keep) {
  const kind = e.event;
  const connKept = (conn) => conn !== undefined && conn !== null && keep.conns.has(conn);
  if (typeof e.message === "string") {
    const message = run.messages.get(e.message);
    if (keep.messages && !keep.messages(e.message)) return false;
    if (!message) return connKept(e.conn) || keep.allConns;
    // A message is kept with all its fates when its sender or a receiver is kept.
    return keep.messageIds.has(e.message);
  }
  if (kind === "open" || kind === "closed" || kind === "named") return keep.drawn.has(e.conn);
  if (kind === "fault" || kind === "error" || kind === "paused" || kind === "resumed") return connKept(e.conn);
  if (kind === "endpoint") return keep.allConns || keep.endpoints.has(e.endpoint);
  if (kind === "faults") return keep.allConns || (e.conn !== undefined ? connKept(e.conn) : keep.endpoints.has(e.endpoint));
  if (kind === "link") return keep.allConns || keep.endpoints.has(e.from) || keep.endpoints.has(e.to);
  return true; // model, deliveries, clock, call: changes of the whole network
}

/**
 * The events a filter keeps, and what it left out.
 * filter: {endpoints: [numbers], conns: [numbers], message: "E.C.K" (that message and its
 * reply), kinds: [event kinds to show]}; each empty or absent keeps all.
 * Returns {events, omitted: {count, kinds: {kind: count}, conns: [numbers]}}.
 */
export function filterEvents(events, filter = {}, calls = []) {
  const run = readRun(events, calls);
  const all = run.events;
  const endpoints = new Set((filter.endpoints ?? []).map(Number));
  const connList = (filter.conns ?? []).map(Number);
  const messageText = (filter.message ?? "").trim();
  const kinds = filter.kinds && filter.kinds.length ? new Set(filter.kinds) : null;
  const byConn = endpoints.size > 0 || connList.length > 0;
  const conns = new Set();
  for (const c of run.conns.values()) {
    if ((!byConn) || connList.includes(c.conn) || endpoints.has(c.endpoint)) conns.add(c.conn);
  }
  const keepEndpoints = new Set(endpoints);
  for (const conn of conns) keepEndpoints.add(run.conns.get(conn)?.endpoint);
  const matches = messageText
    ? (id) => id === messageText || baseId(id) === baseId(messageText) || id.startsWith(messageText + ".")
    : null;
  // The messages kept: sent or received on a kept connection (with their replies' stories).
  const messageIds = new Set();
  for (const m of run.messages.values()) {
    if (matches && !matches(m.id)) continue;
    let kept = !byConn || conns.has(m.conn);
    if (!kept) {
      for (const f of m.fates) {
        if (conns.has(all[f].conn)) kept = true;
      }
    }
    if (!kept && byConn && m.to !== null && endpoints.has(m.to)) kept = true;
    // A reply goes to the connection that sent its message.
    const answered = m.reply ? run.messages.get(baseId(m.id)) : null;
    if (!kept && answered && conns.has(answered.conn)) kept = true;
    if (kept) messageIds.add(m.id);
  }
  // The connections the kept messages went between are drawn too, for their arrows.
  if (matches) conns.clear();
  const drawn = new Set(conns);
  for (const id of messageIds) {
    const m = run.messages.get(id);
    drawn.add(m.conn);
    for (const f of m.fates) if (all[f].conn !== undefined) drawn.add(all[f].conn);
    const answered = m.reply ? run.messages.get(baseId(m.id)) : null;
    if (answered) drawn.add(answered.conn);
  }
  if (matches) for (const conn of drawn) conns.add(conn);
  const keep = { conns, drawn, endpoints: keepEndpoints, messageIds, messages: matches, allConns: !byConn && !matches };
  // A send or a reply whose kind is not shown stays for the arrows of its fates that are.
  const fateShown = (e) => {
    if ((e.event !== "send" && e.event !== "reply") || typeof e.message !== "string") return false;
    const m = run.messages.get(e.message);
    return !!m && m.fates.some((f) => kinds.has(all[f].event));
  };
  const kept = [];
  const omitted = { count: 0, kinds: {}, conns: [] };
  const leftConns = new Set();
  all.forEach((e, i) => {
    const shown = i < run.started ? STARTUP.has(e.event) || e.event === "model"
      : involves(run, e, keep) && (!kinds || kinds.has(e.event) || e.event === "open" || e.event === "named" || fateShown(e));
    if (shown) kept.push(e);
    else {
      omitted.count++;
      omitted.kinds[e.event] = (omitted.kinds[e.event] ?? 0) + 1;
      if (e.conn !== undefined && !drawn.has(e.conn)) leftConns.add(e.conn);
    }
  });
  omitted.conns = [...leftConns].sort((a, b) => a - b);
  return { events: kept, omitted };
}

/** What was left out, in a line: "left out: 812 events (600 delivered, ...), of conns 3, 4". */
export function omittedText(omitted) {
  if (!omitted || !omitted.count) return "";
  const kinds = Object.entries(omitted.kinds).sort((a, b) => b[1] - a[1]).map(([k, n]) => `${n} ${k}`);
  const conns = omitted.conns.length ? `; connections not drawn: ${listText(omitted.conns)}` : "";
  return `left out: ${omitted.count} events (${kinds.join(", ")})${conns}`;
}

function listText(numbers) {
  return numbers.length > 12 ? `${numbers.slice(0, 12).join(", ")} and ${numbers.length - 12} more` : numbers.join(", ");
}

/** The width of a text's box. */
export function textWidth(text, style = STYLE) {
  return [...text].length * style.charWidth;
}

// Boxes placed so far, in a grid of cells, to find the ones a new box meets.
class Boxes {
  constructor(cell = 64) {
    this.cell = cell;
    this.cells = new Map();
    this.right = 0;
  }
  keys(b) {
    const keys = [];
    const x0 = Math.floor(b.x / this.cell), x1 = Math.floor((b.x + b.w) / this.cell);
    const y0 = Math.floor(b.y / this.cell), y1 = Math.floor((b.y + b.h) / this.cell);
    for (let x = x0; x <= x1; x++) for (let y = y0; y <= y1; y++) keys.push(x * 1048576 + y);
    return keys;
  }
  free(b, gap) {
    for (const key of this.keys(b)) {
      const list = this.cells.get(key);
      if (!list) continue;
      for (const o of list) {
        if (b.x < o.x + o.w + gap && o.x < b.x + b.w + gap && b.y < o.y + o.h + gap && o.y < b.y + b.h + gap) return false;
      }
    }
    return true;
  }
  add(b) {
    this.right = Math.max(this.right, b.x + b.w);
    for (const key of this.keys(b)) {
      const list = this.cells.get(key);
      if (list) list.push(b);
      else this.cells.set(key, [b]);
    }
  }
}

/** Whether two label boxes overlap (touching is not overlapping). */
export function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

/**
 * The chart of these events: {width, height, manual, columns, endpoints, shapes, labels}.
 * options: {calls: [[t, text]] (see readRun), clock: "manual" or "real" (else the events
 * tell: a delivery's clock_ms, a clock advance), live: true (messages with no fate yet run on
 * to the bottom), style: STYLE}.
 *
 * shapes: {type: "lifeline"|"delivery"|"loop"|"lost"|"dropped"|"pending"|"inflight"|"send"|
 *   "closed"|"error"|"fault"|"mark"|"leader", x1, y1, x2, y2, message?, conn?, event?: index,
 *   held?: bool, title?}; each with y0/y1 bounds (top, bottom) for drawing what is on screen.
 * labels: {text, x, y, w, h, kind, message?, event?, fixed?: bool}: x, y the box's top left;
 *   the text starts at x, its baseline at y + h - 3.
 */
export function layout(events, options = {}) {
  const style = options.style ?? STYLE;
  const run = readRun(events, options.calls ?? []);
  if (options.clock === "manual" || options.clock === "real") run.manual = options.clock === "manual";
  const all = run.events;
  const { column, row, left, top } = style;

  // Columns: each endpoint's connections in the order they opened; an endpoint without any
  // keeps a column of its own.
  const byEndpoint = new Map();
  for (const n of [...run.endpoints.keys()].sort((a, b) => a - b)) byEndpoint.set(n, []);
  for (const c of run.conns.values()) {
    if (!byEndpoint.has(c.endpoint)) byEndpoint.set(c.endpoint, []);
    byEndpoint.get(c.endpoint).push(c.conn);
  }
  const columns = [];
  const endpoints = [];
  const columnOf = new Map();
  let index = 0;
  for (const n of [...byEndpoint.keys()].sort((a, b) => a - b)) {
    const first = index;
    for (const conn of byEndpoint.get(n)) {
      columnOf.set(conn, index);
      columns.push({ conn, endpoint: n, x: left + column * index + column / 2, name: run.conns.get(conn).name });
      index++;
    }
    if (index === first) index++;
    endpoints.push({ endpoint: n, x0: left + column * first + 4, x1: left + column * index - 4 });
  }
  const chartRight = left + column * Math.max(index, 1);
  const xOfConn = (conn) => (columnOf.has(conn) ? left + column * columnOf.get(conn) + column / 2 : null);
  const xOfEndpoint = (n) => {
    const ep = endpoints.find((p) => p.endpoint === n);
    return ep ? (ep.x0 + ep.x1) / 2 : null;
  };

  // Rows, and the network's clock at each.
  const rowOf = new Map(); // event index -> row
  const rows = [];
  let clock = 0;
  let standing = 0; // under the manual clock, where the last advance left it
  let lastText = null;
  const axis = [];
  let held = false;
  const heldRows = []; // [from, to) rows while deliveries were held
  for (let i = run.started; i < all.length; i++) {
    const e = all[i];
    if (UNROWED.has(e.event)) continue;
    const r = rows.length;
    rowOf.set(i, r);
    const advance = advanceOf(e);
    if (run.manual) {
      if (e.event === "delivered" && e.clock_ms !== undefined) clock = Number(e.clock_ms);
      else clock = Math.max(clock, standing);
    } else {
      clock = Number(e.t ?? 0) * 1000;
    }
    rows.push({ event: i, y: top + row * (r + 1), clock });
    if (advance !== null) standing = Math.max(standing, clock) + advance;
    if (e.event === "clock" && typeof e.now_ms === "number") standing = e.now_ms;
    if (e.event === "deliveries") {
      if (e.held && !held) heldRows.push([r, Infinity]);
      if (!e.held && held) heldRows[heldRows.length - 1][1] = r;
      held = !!e.held;
    }
    const text = clockText(clock);
    if (text !== lastText) {
      axis.push({ row: r, text });
      lastText = text;
    }
  }
  const yOf = (i) => top + row * (rowOf.get(i) + 1);
  const bottom = top + row * (rows.length + 1);
  const wasHeld = (from, to) => heldRows.some(([a, b]) => a < to && from < b);
  const rowIndexOf = (i) => rowOf.get(i);

  const shapes = [];
  const labels = [];
  const boxes = new Boxes();
  const h = style.labelHeight;
  const gap = style.gap;
  const margin = chartRight + style.right; // where the margin's labels start
  const marginColumns = []; // {x, right}: where each of the margin's columns starts and ends

  const place = (label, candidates, anchor) => {
    const w = textWidth(label.text, style);
    for (const [x, y] of candidates) {
      const b = { x, y, w, h };
      if (b.x >= 0 && b.y >= 0 && boxes.free(b, gap)) {
        Object.assign(label, b);
        boxes.add(label);
        labels.push(label);
        return label;
      }
    }
    // The margin: a free place at the anchor's height in one of its columns, else a new
    // column right of every label; a leader line from the anchor to it.
    const [ax, ay] = anchor;
    const y = ay - h / 2;
    let b = null;
    for (const c of marginColumns) {
      const tried = { x: c.x, y, w, h };
      if (boxes.free(tried, gap)) {
        b = tried;
        c.right = Math.max(c.right, c.x + w);
        break;
      }
    }
    if (b === null) {
      const x = Math.max(margin, boxes.right + 12);
      b = { x, y, w, h };
      marginColumns.push({ x, right: x + w });
    }
    Object.assign(label, b, { margin: true });
    boxes.add(label);
    labels.push(label);
    shapes.push({ type: "leader", x1: ax, y1: ay, x2: b.x - 2, y2: y + h / 2, message: label.message, event: label.event });
    return label;
  };
  const fixed = (text, x, y, kind, extra = {}) => {
    const label = { text, kind, fixed: true, ...extra };
    return place(label, [[x, y], [x, y + h + gap], [x, y - h - gap]], [x, y + h / 2]);
  };

  // Headers and the axis: text that stays where it is.
  for (const ep of endpoints) {
    const name = `endpoint ${ep.endpoint}`;
    const width = ep.x1 - ep.x0;
    shapes.push({ type: "endpoint", x1: ep.x0, y1: 6, x2: ep.x1, y2: 26, endpoint: ep.endpoint });
    fixed(fit(name, width - 8, style), (ep.x0 + ep.x1) / 2 - Math.min(textWidth(name, style), width - 8) / 2, 9, "endpoint", { endpoint: ep.endpoint });
  }
  for (const col of columns) {
    const name = col.name ? `conn ${col.conn} ${col.name}` : `conn ${col.conn}`;
    const text = fit(name, column - 10, style);
    fixed(text, col.x - textWidth(text, style) / 2, 34, "conn", { conn: col.conn, title: name });
  }
  fixed(run.manual ? "clock (manual)" : "clock", 4, 34, "axis-title");
  for (const tick of axis) {
    const y = top + row * (tick.row + 1);
    const w = textWidth(tick.text, style);
    const label = { text: tick.text, kind: "axis", fixed: true, row: tick.row };
    place(label, [[left - 8 - w, y - h / 2]], [left - 8, y]);
  }

  // Lifelines, from the open to the close (or the end).
  for (const col of columns) {
    const c = run.conns.get(col.conn);
    const y1 = rowOf.has(c.open) ? yOf(c.open) : top;
    const y2 = c.closed !== null && rowOf.has(c.closed) ? yOf(c.closed) : bottom;
    shapes.push({ type: "lifeline", x1: col.x, y1, x2: col.x, y2, conn: col.conn, title: c.peer ? `peer ${c.peer}` : undefined });
  }

  // Marks across the chart (placed first: their text keeps its place).
  for (const i of rowOf.keys()) {
    const e = all[i];
    if (!MARK_KINDS.has(e.event)) continue;
    const y = yOf(i);
    shapes.push({ type: "mark", x1: left, y1: y, x2: chartRight, y2: y, event: i, kind: e.event });
    const label = { text: markText(e), kind: "mark", event: i };
    place(label, [[left + 4, y - h - 1], [left + 4, y + 1]], [left + 4, y]);
  }

  // Sends, arrows and fates, in the order they happened.
  for (const i of rowOf.keys()) {
    const e = all[i];
    const kind = e.event;
    const y = yOf(i);
    if ((kind === "send" || kind === "reply") && typeof e.message === "string") {
      const x = xOfConn(e.conn);
      if (x !== null) shapes.push({ type: "send", x1: x, y1: y, x2: x, y2: y, message: e.message, event: i });
      continue;
    }
    if (kind === "closed") {
      const x = xOfConn(e.conn);
      if (x === null) continue;
      shapes.push({ type: "closed", x1: x - 8, y1: y, x2: x + 8, y2: y, conn: e.conn, event: i });
      besideLifeline({ text: `closed: ${e.reason}`, kind: "closed", conn: e.conn, event: i }, x, y);
      continue;
    }
    if (kind === "error") {
      const x = xOfConn(e.conn);
      if (x === null) continue;
      shapes.push({ type: "error", x1: x, y1: y, x2: x, y2: y, conn: e.conn, event: i, message: e.message });
      const text = `error: ${e.text}` + (typeof e.message === "string" ? ` (${e.message})` : "");
      besideLifeline({ text, kind: "error", conn: e.conn, event: i, message: e.message }, x, y);
      continue;
    }
    if (kind === "fault") {
      const x = xOfConn(e.conn);
      if (x === null) continue;
      shapes.push({ type: "fault", x1: x, y1: y, x2: x, y2: y, conn: e.conn, event: i });
      const did = [e.frames !== undefined ? `${e.frames} frames` : null, e.bytes !== undefined ? `${e.bytes} B` : null,
        e.pong_ms !== undefined ? (e.pong_ms === null ? "no pong" : `pong ${duration(e.pong_ms)}`) : null].filter(Boolean);
      besideLifeline({ text: `fault ${e.fault}${did.length ? ` (${did.join(", ")})` : ""}`, kind: "fault", conn: e.conn, event: i }, x, y);
      continue;
    }
    if (kind === "paused" || kind === "resumed") {
      const x = xOfConn(e.conn);
      if (x === null) continue;
      shapes.push({ type: kind, x1: x, y1: y, x2: x, y2: y, conn: e.conn, event: i });
      const text = `${kind === "paused" ? "reads held" : "reads resumed"}: ${bytesText(e.queued)} queued`;
      besideLifeline({ text, kind, conn: e.conn, event: i }, x, y);
      continue;
    }
    if (!["delivered", "lost", "dropped", "pending"].includes(kind) || typeof e.message !== "string") continue;
    const m = run.messages.get(e.message);
    if (!m || !rowOf.has(m.send)) continue;
    const x0 = xOfConn(m.conn);
    if (x0 === null) continue;
    const y0 = yOf(m.send);
    const isHeld = wasHeld(rowIndexOf(m.send), rowIndexOf(i) + (kind === "pending" ? 1 : 0));
    const base = { message: e.message, event: i, held: isHeld };
    if (kind === "delivered") {
      const x1 = xOfConn(e.conn);
      if (x1 === null) continue;
      const text = `${e.message} · ${bytesText(m.bytes)} · ${duration(Number(e.delay_ms ?? 0))}${isHeld ? " · held" : ""}`;
      if (x1 === x0) {
        const bend = 36;
        shapes.push({ type: "loop", x1: x0, y1: y0, x2: x0, y2: y, bend, ...base, conn: e.conn });
        alongLoop({ text, kind: "delivered", ...base }, x0 + bend, y0, y);
      } else {
        shapes.push({ type: "delivery", x1: x0, y1: y0, x2: x1, y2: y, ...base, conn: e.conn });
        alongArrow({ text, kind: "delivered", ...base }, x0, y0, x1, y);
      }
      continue;
    }
    const x1 = targetX(m, x0);
    if (kind === "lost") {
      const xm = (x0 + x1) / 2;
      const ym = y > y0 ? (y0 + y) / 2 : y;
      shapes.push({ type: "lost", x1: x0, y1: y0, x2: xm, y2: ym, ...base });
      const text = `${e.message} lost: ${e.reason}`;
      const w = textWidth(text, style);
      place({ text, kind: "lost", ...base },
        [[xm + 8, ym - h / 2], [xm - 8 - w, ym - h / 2], [xm - w / 2, ym - h - 7], [xm - w / 2, ym + 7],
          [xm + 8, ym + 4], [xm + 8, ym - h - 4]], [xm, ym]);
    } else if (kind === "dropped") {
      shapes.push({ type: "dropped", x1: x0, y1: y0, x2: x1, y2: y, ...base });
      const text = `${e.message} dropped: ${e.reason}`;
      alongArrow({ text, kind: "dropped", ...base }, x0, y0, x1, y);
    } else {
      shapes.push({ type: "pending", x1: x0, y1: y0, x2: x1, y2: y, ...base });
      const due = Number(e.due_in_ms ?? 0);
      const when = due > 0 ? `due in ${duration(due)}` : due < 0 ? `due ${duration(-due)} ago` : "due now";
      const text = `${e.message} ${isHeld ? "held" : "on its way"} at the end, ${when}`;
      alongArrow({ text, kind: "pending", ...base }, x0, y0, x1, y);
    }
  }
  // Live: a message with no fate yet runs on to the bottom.
  if (options.live) {
    for (const m of run.messages.values()) {
      if (m.fates.length || !rowOf.has(m.send)) continue;
      const x0 = xOfConn(m.conn);
      if (x0 === null) continue;
      const x1 = targetX(m, x0);
      shapes.push({ type: "inflight", x1: x0, y1: yOf(m.send), x2: x1, y2: bottom, message: m.id, held });
    }
  }

  function targetX(m, x0) {
    let target = null;
    if (m.reply) {
      const sent = run.messages.get(baseId(m.id));
      target = sent ? xOfConn(sent.conn) : null;
    } else if (m.to !== null) target = xOfEndpoint(m.to);
    return target === null || target === x0 ? x0 + column / 2 : target;
  }
  function besideLifeline(label, x, y) {
    const w = textWidth(label.text, style);
    place(label, [[x + 10, y - h / 2], [x - 10 - w, y - h / 2], [x + 10, y + 3], [x + 10, y - h - 3],
      [x - 10 - w, y + 3], [x - 10 - w, y - h - 3]], [x, y]);
  }
  function alongArrow(label, x0, y0, x1, y1) {
    const w = textWidth(label.text, style);
    const candidates = [];
    for (const f of [0.5, 0.35, 0.65, 0.2, 0.8, 0.1, 0.9]) {
      const x = x0 + (x1 - x0) * f;
      const y = y0 + (y1 - y0) * f;
      candidates.push([x - w / 2, y - h - 2], [x - w / 2, y + 2], [x + 6, y - h / 2], [x - 6 - w, y - h / 2]);
    }
    place(label, candidates, [x0 + (x1 - x0) / 2, y0 + (y1 - y0) / 2]);
  }
  function alongLoop(label, x, y0, y1) {
    const candidates = [];
    for (const f of [0.5, 0.3, 0.7, 0.15, 0.85]) candidates.push([x + 4, y0 + (y1 - y0) * f - h / 2]);
    candidates.push([x + 4, y1 + 2], [x + 4, y0 - h - 2]);
    place(label, candidates, [x, (y0 + y1) / 2]);
  }

  const labelsRight = labels.reduce((r, l) => Math.max(r, l.x + l.w), 0);
  const width = Math.ceil(Math.max(chartRight + style.right, labelsRight + 12));
  const labelsBottom = labels.reduce((b, l) => Math.max(b, l.y + l.h), 0);
  const height = Math.ceil(Math.max(bottom + row, labelsBottom + 8));
  for (const s of shapes) {
    if (s.type === "mark") s.x2 = width - 8;
    s.top = Math.min(s.y1, s.y2) - 8;
    s.bottom = Math.max(s.y1, s.y2) + 8;
  }
  return { width, height, manual: run.manual, columns, endpoints, shapes, labels, rows, run };
}

function bytesText(bytes) {
  return bytes === undefined ? "? B" : `${bytes} B`;
}

/** A text cut to a width, with an ellipsis. */
function fit(text, width, style) {
  const most = Math.max(1, Math.floor(width / style.charWidth));
  const chars = [...text];
  return chars.length <= most ? text : chars.slice(0, most - 1).join("") + "…";
}

/** Every pair of label boxes that overlap (none, when the layout keeps its word). */
export function overlappingLabels(labels) {
  const pairs = [];
  const sorted = [...labels].sort((a, b) => a.x - b.x);
  for (let i = 0; i < sorted.length; i++) {
    for (let j = i + 1; j < sorted.length && sorted[j].x < sorted[i].x + sorted[i].w; j++) {
      if (overlaps(sorted[i], sorted[j])) pairs.push([sorted[i], sorted[j]]);
    }
  }
  return pairs;
}

/** A message's whole story, a line per event: its send, each fate, its reply's. */
export function story(run, id) {
  const lines = [];
  const ids = [baseId(id), baseId(id) + "r"];
  for (const mid of ids) {
    const m = run.messages.get(mid);
    if (!m) continue;
    const sender = run.conns.get(m.conn);
    const at = (i) => `t=${Number(run.events[i].t ?? 0).toFixed(6)} s`;
    if (m.reply) {
      lines.push({ event: m.send, text: `${m.id}: reply by conn ${m.conn} through the SURB of ${baseId(m.id)}, ${bytesText(m.bytes)}, ${at(m.send)}` });
    } else {
      const to = m.to === null ? "an address no endpoint has" : `endpoint ${m.to}`;
      lines.push({ event: m.send, text: `${m.id}: sent by conn ${m.conn}${sender ? ` (endpoint ${sender.endpoint})` : ""} to ${to}, ${bytesText(m.bytes)}${m.surb ? ", with a SURB" : ""}, ${at(m.send)}` });
    }
    for (const f of m.fates) {
      const e = run.events[f];
      let text;
      if (e.event === "delivered") {
        text = `delivered to conn ${e.conn} after ${duration(Number(e.delay_ms ?? 0))}` + (e.clock_ms !== undefined ? `, clock ${clockText(Number(e.clock_ms))}` : "");
      } else if (e.event === "lost") text = `lost: ${e.reason}`;
      else if (e.event === "dropped") text = `dropped: ${e.reason}`;
      else if (e.event === "pending") text = `still on its way at the end, due in ${duration(Number(e.due_in_ms ?? 0))}`;
      else text = `error: ${e.text}`;
      lines.push({ event: f, text: `  ${text}, ${at(f)}` });
    }
    if (!m.fates.length) lines.push({ event: null, text: "  on its way" });
  }
  return lines;
}
