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

import { layout } from "./layout.js";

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
 * The SVG text of the chart of these events, drawn by the run viewer's layout (layout.js, the
 * copy of viewer/layout.js): the Python kit's chart to the byte. calls: control calls that write
 * no event of their own (a clock advance), each [t, text] with the t of the last event before
 * it, drawn as marks; clock: "manual" or "real" (else the events tell); note: a line under the
 * title (what a filter left out, say).
 */
export function render(input, { title = "", calls = [], clock = null, note = "" } = {}) {
  const chart = layout(input, { calls, clock });
  const above = (title ? 20 : 0) + (note ? 16 : 0);
  const width = chart.width;
  const height = chart.height + above;
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="DejaVu Sans Mono, Liberation Mono, monospace" font-size="11">`);
  out.push('<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" fill="#246"/></marker></defs>');
  out.push('<rect width="100%" height="100%" fill="white"/>');
  if (title) out.push(`<text class="title" x="8" y="15" font-size="13" font-weight="bold">${escape(title)}</text>`);
  if (note) out.push(`<text class="note" x="8" y="${above - 4}" fill="#a60">${escape(note)}</text>`);
  out.push(`<g transform="translate(0,${above})">`);
  for (const shape of chart.shapes) out.push(shapeSvg(shape));
  for (const label of chart.labels) {
    const msg = label.message !== undefined && label.message !== null ? ` data-message=${quoteattr(label.message)}` : "";
    const colour = COLOURS[label.kind] ?? "#222";
    out.push(`<text class="label-${label.kind}"${msg} x="${f1(label.x)}" y="${f1(label.y + label.h - 3)}" fill="${colour}" stroke="white" stroke-width="3" paint-order="stroke">${escape(label.text)}</text>`);
  }
  out.push("</g></svg>");
  return out.join("\n") + "\n";
}

const COLOURS = { delivered: "#246", pending: "#246", lost: "#c22", error: "#c22", dropped: "#a60", mark: "#7a3",
  axis: "#777", "axis-title": "#777", closed: "#444", fault: "#83c" };

// A coordinate to a tenth, without trailing zeros (a tie rounded up, as the Python kit does).
function f1(value) {
  return value.toFixed(1).replace(/0+$/, "").replace(/\.$/, "");
}

function shapeSvg(s) {
  const msg = s.message !== undefined && s.message !== null && s.type !== "lifeline" ? ` data-message=${quoteattr(s.message)}` : "";
  const ends = `x1="${f1(s.x1)}" y1="${f1(s.y1)}" x2="${f1(s.x2)}" y2="${f1(s.y2)}"`;
  const colour = s.held ? "#83c" : "#246";
  let held = "";
  if (s.held) {
    const length = Math.hypot(s.x2 - s.x1, s.y2 - s.y1) || 1;
    const hx = s.type === "loop" ? s.x1 + 12 : s.x1 + ((s.x2 - s.x1) / length) * 14;
    const hy = s.type === "loop" ? s.y1 + 4 : s.y1 + ((s.y2 - s.y1) / length) * 14;
    held = `<g class="held"><title>held</title><rect x="${f1(hx - 4)}" y="${f1(hy - 4)}" width="3" height="8" fill="#83c"/><rect x="${f1(hx + 1)}" y="${f1(hy - 4)}" width="3" height="8" fill="#83c"/></g>`;
  }
  switch (s.type) {
    case "lifeline":
      return `<line class="lifeline" ${ends} stroke="#999">${s.title ? `<title>${escape(s.title)}</title>` : ""}</line>`;
    case "endpoint":
      return `<rect class="endpoint" x="${f1(s.x1)}" y="${f1(s.y1)}" width="${f1(s.x2 - s.x1)}" height="${f1(s.y2 - s.y1)}" fill="#eef" stroke="#99c"/>`;
    case "send":
      return `<circle${msg} cx="${f1(s.x1)}" cy="${f1(s.y1)}" r="2.5" fill="#246"/>`;
    case "delivery":
      return `<line class="delivery"${msg} ${ends} stroke="${colour}" marker-end="url(#arrow)"/>` + held;
    case "loop": {
      const d = `M${f1(s.x1)},${f1(s.y1)} C${f1(s.x1 + 36)},${f1(s.y1)} ${f1(s.x1 + 36)},${f1(s.y2)} ${f1(s.x2)},${f1(s.y2)}`;
      return `<path class="delivery"${msg} d="${d}" fill="none" stroke="${colour}" marker-end="url(#arrow)"/>` + held;
    }
    case "lost": {
      const x = s.x2, y = s.y2;
      return `<line class="lost"${msg} ${ends} stroke="#c22"/><path d="M${f1(x - 5)},${f1(y - 5)} L${f1(x + 5)},${f1(y + 5)} M${f1(x - 5)},${f1(y + 5)} L${f1(x + 5)},${f1(y - 5)}" stroke="#c22" stroke-width="2"/>`;
    }
    case "dropped":
      return `<line class="dropped"${msg} ${ends} stroke="#a60"/><line x1="${f1(s.x2)}" y1="${f1(s.y2 - 7)}" x2="${f1(s.x2)}" y2="${f1(s.y2 + 7)}" stroke="#a60" stroke-width="3"/>`;
    case "pending":
      return `<line class="pending"${msg} ${ends} stroke="${colour}" stroke-dasharray="4 3" marker-end="url(#arrow)"/>` + held;
    case "closed":
      return `<line class="closed" ${ends} stroke="#444" stroke-width="3"/>`;
    case "error":
      return `<rect class="error"${msg} x="${f1(s.x1 - 4)}" y="${f1(s.y1 - 4)}" width="8" height="8" fill="#c22"/>`;
    case "fault": {
      const x = s.x1, y = s.y1;
      return `<path class="fault" d="M${f1(x)},${f1(y - 5)} L${f1(x + 5)},${f1(y)} L${f1(x)},${f1(y + 5)} L${f1(x - 5)},${f1(y)} z" fill="#83c"/>`;
    }
    case "paused":
    case "resumed":
      return `<rect class="${s.type}" x="${f1(s.x1 - 3)}" y="${f1(s.y1 - 6)}" width="6" height="12" fill="${s.type === "paused" ? "#a60" : "#7a3"}"/>`;
    case "mark":
      return `<line class="control" ${ends} stroke="${s.kind === "call" || s.kind === "clock" ? "#39a" : "#7a3"}" stroke-dasharray="6 3"/>`;
    case "leader":
      return `<line class="leader" ${ends} stroke="#bbb" stroke-dasharray="1 2"/>`;
    default:
      return "";
  }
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
