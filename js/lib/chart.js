// A run's message sequence chart, as SVG written directly: the same picture as the Python
// kit's (localclient.chart), drawn by the same rules.
//
// One lifeline per connection, grouped by endpoint; time runs down, one row per event. An arrow
// per message from its send (or reply) to each delivered, labelled with its id and delay; a
// cross for lost, a dead end for dropped, a dashed arrow off the bottom for pending; a mark
// across the chart for every change made through the control API; each connection's closed at
// its time, with its reason.
//
//   localclient-chart EVENTS.jsonl -o RUN.svg

const COLUMN = 150;
const ROW = 22;
const LEFT = 80;
const TOP = 70;
const STARTUP = ["listening", "ready", "control"];
// The events a change through the control API writes (a model after start-up included).
const CONTROL_MARKS = ["model", "link", "endpoint", "deliveries", "faults", "clock"];

// Numbers as the Python kit writes them: a coordinate that is a float there keeps its ".0".
const fl = (x) => (Number.isInteger(x) ? `${x}.0` : String(x));
const int = (x) => String(x);

export function escape(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export function quoteattr(text) {
  let data = escape(text).replace(/\n/g, "&#10;").replace(/\r/g, "&#13;").replace(/\t/g, "&#9;");
  if (data.includes('"')) {
    if (data.includes("'")) data = `"${data.replace(/"/g, "&quot;")}"`;
    else data = `'${data}'`;
  } else data = `"${data}"`;
  return data;
}

const strip = (digits) => (digits.includes(".") ? digits.replace(/0+$/, "").replace(/\.$/, "") : digits);

/** A number as printf's %.Pg writes it. */
export function formatG(x, precision) {
  if (x === 0) return "0";
  const [mantissa, exponentText] = x.toExponential(precision - 1).split("e");
  const exponent = Number(exponentText);
  if (exponent < -4 || exponent >= precision) {
    const sign = exponent < 0 ? "-" : "+";
    return `${strip(mantissa)}e${sign}${String(Math.abs(exponent)).padStart(2, "0")}`;
  }
  return strip(x.toFixed(Math.max(0, precision - 1 - exponent)));
}

/** A delay as people read it: 12.04 ms, 3.5 s, 12.3 min, 1.50 h. */
export function duration(ms) {
  if (ms < 1000) return `${formatG(ms, 4)} ms`;
  if (ms < 60_000) return `${formatG(ms / 1000, 3)} s`;
  if (ms < 3_600_000) return `${formatG(ms / 60_000, 3)} min`;
  return `${formatG(ms / 3_600_000, 3)} h`;
}

// json.dumps of a field's value, as the Python kit writes it in a control mark.
function pyJson(value) {
  if (Array.isArray(value)) return "[" + value.map(pyJson).join(", ") + "]";
  if (value !== null && typeof value === "object") {
    return "{" + Object.entries(value).map(([k, v]) => `${JSON.stringify(k)}: ${pyJson(v)}`).join(", ") + "}";
  }
  if (typeof value === "number" && Number.isInteger(value) && Object.is(value, -0)) return "-0.0";
  return JSON.stringify(value);
}

function markText(event) {
  if (event.event === "call") return String(event.call);
  const fields = Object.entries(event).filter(([k]) => k !== "t" && k !== "event");
  return String(event.event) + " " + fields.map(([k, v]) => `${k}=${pyJson(v)}`).join(" ");
}

function label(out, x, y, text, colour, anchor = "middle") {
  out.push(`<text x="${x}" y="${y}" text-anchor="${anchor}" fill="${colour}" stroke="white" ` +
    `stroke-width="3" paint-order="stroke">${escape(text)}</text>`);
}

const num = (value, fallback = 0) => (typeof value === "number" ? value : value === undefined || value === null ? fallback : Number(value));

/**
 * The SVG text of the chart of these events. calls: control calls that write no event of their
 * own (a clock advance), each [t, text] with the t of the last event before it, drawn as marks.
 */
export function render(input, { title = "", calls = [] } = {}) {
  let events = input;
  if (calls.length) {
    const merged = [];
    const pending = [...calls].sort((a, b) => a[0] - b[0] || (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
    for (const event of events) {
      while (pending.length && pending[0][0] < num(event.t)) {
        const [t, call] = pending.shift();
        merged.push({ t, event: "call", call });
      }
      merged.push(event);
    }
    for (const [t, call] of pending) merged.push({ t, event: "call", call });
    events = merged;
  }
  const endpoints = [...new Set(events.filter((e) => e.event === "listening" || e.event === "open").map((e) => Number(e.endpoint)))].sort((a, b) => a - b);
  const conns = new Map(endpoints.map((n) => [n, []]));
  for (const event of events) {
    if (event.event === "open") {
      const endpoint = Number(event.endpoint);
      if (!conns.has(endpoint)) conns.set(endpoint, []);
      conns.get(endpoint).push(Number(event.conn));
    }
  }
  const column = new Map();
  const endpointSpan = new Map();
  let index = 0;
  for (const endpoint of [...conns.keys()].sort((a, b) => a - b)) {
    const first = index;
    for (const conn of conns.get(endpoint)) {
      column.set(conn, index);
      index += 1;
    }
    if (index === first) index += 1; // an endpoint without connections keeps a column of its own
    endpointSpan.set(endpoint, [first, index - 1]);
  }
  const columns = Math.max(index, 1);

  const xOfColumn = (n) => LEFT + COLUMN * n + COLUMN / 2;
  const xOfConn = (conn) => (conn === undefined || conn === null || !column.has(conn) ? null : xOfColumn(column.get(conn)));
  const xOfEndpoint = (endpoint) => {
    if (endpoint === undefined || endpoint === null || !endpointSpan.has(endpoint)) return null;
    const [first, last] = endpointSpan.get(endpoint);
    return (xOfColumn(first) + xOfColumn(last)) / 2;
  };

  let readySeen = false;
  const rows = [];
  for (const event of events) {
    const kind = event.event;
    if (STARTUP.includes(kind) || (kind === "model" && !readySeen && rows.length === 0)) {
      readySeen = readySeen || kind === "ready";
      continue;
    }
    rows.push([rows.length, event]);
  }
  const height = TOP + ROW * (rows.length + 2) + 20;
  const width = LEFT + COLUMN * columns + 220; // room for the labels of the last column
  const bottom = TOP + ROW * (rows.length + 1);
  const yOf = (row) => TOP + ROW * (row + 1);

  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" ` +
    `viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="11">`);
  out.push('<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" ' +
    'markerHeight="7" orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" fill="#246"/>' +
    "</marker></defs>");
  out.push('<rect width="100%" height="100%" fill="white"/>');
  if (title) out.push(`<text x="8" y="16" font-size="13" font-weight="bold">${escape(title)}</text>`);
  for (const [endpoint, [first, last]] of endpointSpan) {
    const ex0 = LEFT + COLUMN * first + 4;
    const ex1 = LEFT + COLUMN * (last + 1) - 4;
    out.push(`<rect class="endpoint" x="${ex0}" y="24" width="${ex1 - ex0}" height="18" fill="#eef" stroke="#99c"/>`);
    out.push(`<text x="${fl((ex0 + ex1) / 2)}" y="37" text-anchor="middle">endpoint ${endpoint}</text>`);
  }
  const opened = new Map();
  const closed = new Map();
  for (const [row, event] of rows) {
    if (event.event === "open") opened.set(Number(event.conn), yOf(row));
    else if (event.event === "closed") closed.set(Number(event.conn), yOf(row));
  }
  for (const [conn, n] of column) {
    const lx = xOfColumn(n);
    out.push(`<text x="${fl(lx)}" y="58" text-anchor="middle">conn ${conn}</text>`);
    out.push(`<line class="lifeline" x1="${fl(lx)}" y1="${int(opened.get(conn) ?? TOP)}" x2="${fl(lx)}" ` +
      `y2="${int(closed.get(conn) ?? bottom)}" stroke="#888"/>`);
  }

  const starts = new Map();
  for (const [row, event] of rows) {
    const kind = event.event;
    const y = yOf(row);
    out.push(`<text x="${LEFT - 8}" y="${y + 4}" text-anchor="end" fill="#666">${num(event.t).toFixed(3)}</text>`);
    const message = event.message;
    if ((kind === "send" || kind === "reply") && typeof message === "string") {
      const x = xOfConn(event.conn);
      if (x !== null) {
        starts.set(message, [x, y, event]);
        out.push(`<circle cx="${fl(x)}" cy="${y}" r="2.5" fill="#246"/>`);
      }
    } else if (kind === "delivered" && typeof message === "string") {
      const start = starts.get(message);
      const toX = xOfConn(event.conn);
      if (start === undefined || toX === null) continue;
      const [x0, y0] = start;
      const x1 = toX;
      const text = `${message} · ${duration(num(event.delay_ms))}`;
      if (x1 === x0) {
        // to its own connection: a loop beside the lifeline
        out.push(`<path class="delivery" data-message=${quoteattr(message)} d="M${fl(x0)},${y0} C${fl(x0 + 40)},${y0} ` +
          `${fl(x0 + 40)},${y} ${fl(x0)},${y}" fill="none" stroke="#246" marker-end="url(#arrow)">` +
          `<title>${escape(text)}</title></path>`);
        label(out, fl(x0 + 34), fl((y0 + y) / 2 + 4), text, "#246", "start");
      } else {
        out.push(`<line class="delivery" data-message=${quoteattr(message)} x1="${fl(x0)}" y1="${y0}" ` +
          `x2="${fl(x1)}" y2="${y}" stroke="#246" marker-end="url(#arrow)"><title>${escape(text)}</title></line>`);
        label(out, fl((x0 + x1) / 2), fl((y0 + y) / 2), text, "#246");
      }
    } else if ((kind === "lost" || kind === "dropped" || kind === "pending") && typeof message === "string") {
      const start = starts.get(message);
      if (start === undefined) continue;
      const [x0, y0, sent] = start;
      let target;
      if (sent.event === "reply") {
        const base = starts.get(message.slice(0, -1));
        target = base === undefined ? null : base[0];
      } else target = xOfEndpoint(sent.to);
      const x1 = target === null || target === x0 ? x0 + COLUMN / 2 : target;
      if (kind === "lost") {
        const xm = (x0 + x1) / 2;
        const ymFloat = y > y0;
        const ym = ymFloat ? (y0 + y) / 2 : y;
        const f = ymFloat ? fl : int;
        out.push(`<line class="lost" data-message=${quoteattr(message)} x1="${fl(x0)}" y1="${y0}" x2="${fl(xm)}" ` +
          `y2="${f(ym)}" stroke="#c22"/>`);
        out.push(`<path d="M${fl(xm - 5)},${f(ym - 5)} L${fl(xm + 5)},${f(ym + 5)} M${fl(xm - 5)},${f(ym + 5)} L${fl(xm + 5)},${f(ym - 5)}" ` +
          `stroke="#c22" stroke-width="2"/>`);
        const reason = event.reason;
        const suffix = reason && reason !== "drawn" ? ` (${reason})` : "";
        label(out, fl(xm), f(ym - 8), `${message} lost${suffix}`, "#c22");
      } else if (kind === "dropped") {
        out.push(`<line class="dropped" data-message=${quoteattr(message)} x1="${fl(x0)}" y1="${y0}" x2="${fl(x1)}" ` +
          `y2="${y}" stroke="#a60"/>`);
        out.push(`<line x1="${fl(x1)}" y1="${y - 6}" x2="${fl(x1)}" y2="${y + 6}" stroke="#a60" stroke-width="3"/>`);
        label(out, fl((x0 + x1) / 2), fl((y0 + y) / 2), `${message} dropped: ${pyStr(event.reason)}`, "#a60");
      } else {
        out.push(`<line class="pending" data-message=${quoteattr(message)} x1="${fl(x0)}" y1="${y0}" x2="${fl(x1)}" ` +
          `y2="${bottom}" stroke="#246" stroke-dasharray="4 3" marker-end="url(#arrow)"/>`);
        label(out, fl((x0 + x1) / 2), fl((y0 + bottom) / 2), `${message} pending, due in ${duration(num(event.due_in_ms))}`, "#246");
      }
    } else if (kind === "error") {
      const x = xOfConn(event.conn);
      if (x !== null) {
        const text = `error: ${pyStr(event.text)}` + (typeof message === "string" ? ` (${message})` : "");
        out.push(`<rect class="error" x="${fl(x - 4)}" y="${y - 4}" width="8" height="8" fill="#c22"/>`);
        label(out, fl(x + 8), y + 4, text, "#c22", "start");
      }
    } else if (kind === "closed") {
      const x = xOfConn(event.conn);
      if (x !== null) {
        out.push(`<line class="closed" x1="${fl(x - 8)}" y1="${y}" x2="${fl(x + 8)}" y2="${y}" stroke="#444" stroke-width="3"/>`);
        label(out, fl(x + 10), y + 4, `closed: ${pyStr(event.reason)}`, "#444", "start");
      }
    } else if (CONTROL_MARKS.includes(kind) || kind === "call") {
      out.push(`<line class="control" x1="${LEFT}" y1="${y}" x2="${width - 20}" y2="${y}" stroke="#7a3" ` +
        'stroke-dasharray="6 3"/>');
      label(out, LEFT + 4, y - 3, markText(event), "#7a3", "start");
    }
  }
  out.push("</svg>");
  return out.join("\n") + "\n";
}

// str() of a field as Python writes it (None for a missing one).
function pyStr(value) {
  if (value === undefined || value === null) return "None";
  return String(value);
}

/** The events of a JSON Lines text; an Error naming the first line that is not one. */
export function parseEvents(text, name = "events") {
  const events = [];
  text.split("\n").forEach((line, index) => {
    if (!line.trim()) return;
    let event;
    try {
      event = JSON.parse(line);
    } catch (error) {
      throw new Error(`${name} line ${index + 1} is not JSON: ${error.message}`);
    }
    if (event === null || typeof event !== "object" || Array.isArray(event) || !("event" in event)) {
      throw new Error(`${name} line ${index + 1} is not an event: ${line.trim().slice(0, 80)}`);
    }
    events.push(event);
  });
  return events;
}
