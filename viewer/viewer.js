// The page: draws a run's chart (layout.js) as SVG, with filters, a message's story, and, live
// from localclient's control server, the network's state and its controls. The same file works
// as a report (the run's events inside the page) and live (the events from GET /events as
// Server-Sent Events, every action a call of the control API).
import { KINDS, STYLE, baseId, clockText, duration, filterEvents, layout, omittedText, parseEvents, readRun, story } from "./layout.js";

// A run whose chart has more items than this is drawn as it scrolls into view.
const DRAW_ALL_UNDER = 4000;
const BUCKET = 512; // px of height per bucket of the index of what to draw
const OVERSCAN = 600; // px drawn above and below what is on screen
const LIVE_WINDOW = 20000; // events drawn live, the last ones, unless a filter is set

function filterOn(filter) {
  return !!(filter.endpoints?.length || filter.conns?.length || filter.message || (filter.kinds && filter.kinds.length < KINDS.length));
}

const NS = "http://www.w3.org/2000/svg";

function esc(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
}

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) {
    if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== false && v !== undefined && v !== null) e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

/** The SVG text of one shape. */
function shapeMarkup(s, chosen) {
  const msg = s.message !== undefined ? ` data-message="${esc(s.message)}"` : "";
  const on = s.message !== undefined && chosen.has(baseId(s.message)) ? " chosen" : "";
  const held = s.held ? " held" : "";
  const title = (text) => (text ? `<title>${esc(text)}</title>` : "");
  switch (s.type) {
    case "lifeline":
      return `<line class="lifeline" data-conn="${s.conn}" x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}">${title(s.title)}</line>`;
    case "endpoint":
      return `<rect class="endpoint" x="${s.x1}" y="${s.y1}" width="${s.x2 - s.x1}" height="${s.y2 - s.y1}"/>`;
    case "send":
      return `<circle class="send${on}"${msg} cx="${s.x1}" cy="${s.y1}" r="3"/>`;
    case "delivery":
      return `<g class="arrow${on}${held}"${msg}><line class="delivery${held}"${msg} data-conn="${s.conn}" x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}" marker-end="url(#head)"/>${heldMark(s)}</g>`;
    case "loop":
      return `<g class="arrow${on}${held}"${msg}><path class="delivery loop${held}"${msg} data-conn="${s.conn}" d="M${s.x1},${s.y1} C${s.x1 + s.bend},${s.y1} ${s.x1 + s.bend},${s.y2} ${s.x2},${s.y2}" marker-end="url(#head)"/>${heldMark(s)}</g>`;
    case "lost": {
      const { x2: x, y2: y } = s;
      return `<g class="arrow${on}"${msg}><line class="lost"${msg} x1="${s.x1}" y1="${s.y1}" x2="${x}" y2="${y}"/><path class="cross" d="M${x - 5},${y - 5} L${x + 5},${y + 5} M${x - 5},${y + 5} L${x + 5},${y - 5}"/></g>`;
    }
    case "dropped":
      return `<g class="arrow${on}"${msg}><line class="dropped"${msg} x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}"/><line class="dead-end" x1="${s.x2}" y1="${s.y2 - 7}" x2="${s.x2}" y2="${s.y2 + 7}"/></g>`;
    case "pending":
      return `<g class="arrow${on}${held}"${msg}><line class="pending${held}"${msg} x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}" marker-end="url(#head)"/>${heldMark(s)}</g>`;
    case "inflight":
      return `<g class="arrow${on}${held}"${msg}><line class="inflight${held}"${msg} x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}"/></g>`;
    case "closed":
      return `<line class="closed" data-conn="${s.conn}" x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}"/>`;
    case "error":
      return `<rect class="error${on}"${msg} data-conn="${s.conn}" x="${s.x1 - 4}" y="${s.y1 - 4}" width="8" height="8"/>`;
    case "fault":
      return `<path class="fault" data-conn="${s.conn}" d="M${s.x1},${s.y1 - 5} L${s.x1 + 5},${s.y1} L${s.x1},${s.y1 + 5} L${s.x1 - 5},${s.y1} z"/>`;
    case "paused":
    case "resumed":
      return `<rect class="${s.type}" data-conn="${s.conn}" x="${s.x1 - 3}" y="${s.y1 - 6}" width="6" height="12"/>`;
    case "mark":
      return `<line class="mark mark-${s.kind}" x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}"/>`;
    case "leader":
      return `<line class="leader"${msg} x1="${s.x1}" y1="${s.y1}" x2="${s.x2}" y2="${s.y2}"/>`;
    default:
      return "";
  }
}

// Held: a pause sign just after the send.
function heldMark(s) {
  if (!s.held) return "";
  const dx = s.x2 - s.x1, dy = s.y2 - s.y1;
  const length = Math.hypot(dx, dy) || 1;
  const x = s.type === "loop" ? s.x1 + 12 : s.x1 + (dx / length) * 14;
  const y = s.type === "loop" ? s.y1 + 4 : s.y1 + (dy / length) * 14;
  return `<g class="held-mark"><title>held</title><rect x="${x - 4}" y="${y - 4}" width="3" height="8"/><rect x="${x + 1}" y="${y - 4}" width="3" height="8"/></g>`;
}

function labelMarkup(l, chosen) {
  const msg = l.message !== undefined ? ` data-message="${esc(l.message)}"` : "";
  const on = l.message !== undefined && chosen.has(baseId(l.message)) ? " chosen" : "";
  const title = l.title ? `<title>${esc(l.title)}</title>` : "";
  return `<text class="label label-${l.kind}${on}"${msg} x="${l.x}" y="${l.y + l.h - 3}">${esc(l.text)}${title}</text>`;
}

const DEFS = `<defs><marker id="head" viewBox="0 0 10 10" refX="10" refY="5" markerUnits="userSpaceOnUse" markerWidth="9" markerHeight="9" orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" class="head"/></marker></defs>`;

/** The chart: an SVG of what is on screen (all of it for small runs), redrawn as it scrolls. */
class Chart {
  constructor(root, onPick) {
    this.root = root;
    this.onPick = onPick;
    this.scroll = element("div", { class: "scroll", tabindex: "0" });
    this.space = element("div", { class: "space" });
    this.head = document.createElementNS(NS, "svg");
    this.head.setAttribute("class", "head");
    this.svg = document.createElementNS(NS, "svg");
    this.svg.setAttribute("class", "chart");
    this.svg.setAttribute("font-size", String(STYLE.font));
    this.head.setAttribute("font-size", String(STYLE.font));
    this.headBox = element("div", { class: "headbox" });
    this.headBox.append(this.head);
    this.space.append(this.svg);
    this.scroll.append(this.headBox, this.space);
    root.append(this.scroll);
    this.chosen = new Set();
    this.pinned = null;
    this.frame = 0;
    this.scroll.addEventListener("scroll", () => this.schedule());
    window.addEventListener("resize", () => this.schedule());
    const pick = (event, pin) => {
      const target = event.target.closest?.("[data-message]");
      if (!target) {
        if (pin) this.onPick(null, true);
        return;
      }
      this.onPick(target.getAttribute("data-message"), pin);
    };
    this.svg.addEventListener("mouseover", (event) => pick(event, false));
    this.svg.addEventListener("click", (event) => pick(event, true));
  }

  show(chart) {
    this.chart = chart;
    const head = [];
    const body = [];
    for (const s of chart.shapes) (s.type === "endpoint" ? head : body).push({ shape: s, top: s.top, bottom: s.bottom });
    for (const l of chart.labels) {
      const item = { label: l, top: l.y, bottom: l.y + l.h };
      (l.kind === "endpoint" || l.kind === "conn" || l.kind === "axis-title" ? head : body).push(item);
    }
    this.headItems = head;
    this.items = body;
    this.all = body.length <= DRAW_ALL_UNDER;
    this.buckets = new Map();
    if (!this.all) {
      for (const item of body) {
        for (let b = Math.floor(item.top / BUCKET); b <= Math.floor(item.bottom / BUCKET); b++) {
          let list = this.buckets.get(b);
          if (!list) this.buckets.set(b, (list = []));
          list.push(item);
        }
      }
    }
    const headHeight = STYLE.top - 14;
    this.space.style.width = `${chart.width}px`;
    this.space.style.height = `${chart.height - headHeight}px`;
    this.head.setAttribute("width", chart.width);
    this.head.setAttribute("height", headHeight);
    this.head.setAttribute("viewBox", `0 0 ${chart.width} ${headHeight}`);
    this.headHeight = headHeight;
    this.head.innerHTML = head.map((i) => (i.shape ? shapeMarkup(i.shape, this.chosen) : labelMarkup(i.label, this.chosen))).join("");
    this.drawn = null;
    this.draw();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  /** Redraws what is on screen (or everything, for a small run). */
  draw(force = false) {
    if (!this.chart) return;
    const { width, height } = this.chart;
    let top = this.headHeight;
    let bottom = height;
    let items = this.items;
    if (!this.all) {
      const view = this.scroll.scrollTop + this.headHeight;
      top = Math.max(this.headHeight, Math.floor((view - OVERSCAN) / BUCKET) * BUCKET);
      bottom = Math.min(height, view + this.scroll.clientHeight + OVERSCAN);
      if (!force && this.drawn && top >= this.drawn[0] && bottom <= this.drawn[1]) return;
      bottom = Math.min(height, Math.ceil(bottom / BUCKET) * BUCKET + BUCKET);
      const seen = new Set();
      items = [];
      for (let b = Math.floor(top / BUCKET); b <= Math.floor(bottom / BUCKET); b++) {
        for (const item of this.buckets.get(b) ?? []) {
          if (!seen.has(item) && item.bottom >= top && item.top <= bottom) {
            seen.add(item);
            items.push(item);
          }
        }
      }
    } else if (!force && this.drawn) return;
    this.drawn = [top, bottom];
    const h = bottom - top;
    this.svg.setAttribute("width", width);
    this.svg.setAttribute("height", h);
    this.svg.setAttribute("viewBox", `0 ${top} ${width} ${h}`);
    this.svg.style.top = `${top - this.headHeight}px`;
    // Shapes under the labels.
    const shapes = [];
    const labels = [];
    for (const i of items) {
      if (i.shape) shapes.push(shapeMarkup(i.shape, this.chosen));
      else labels.push(labelMarkup(i.label, this.chosen));
    }
    this.svg.innerHTML = DEFS + `<g class="shapes">${shapes.join("")}</g><g class="labels">${labels.join("")}</g>`;
  }

  choose(ids) {
    if (ids.size === this.chosen.size && [...ids].every((id) => this.chosen.has(id))) return;
    this.chosen = ids;
    this.draw(true);
  }

  /** Scrolls so that event index i's row is in view. */
  reveal(y) {
    this.scroll.scrollTop = Math.max(0, y - this.headHeight - this.scroll.clientHeight / 3);
  }
}

/** The filter bar: endpoints, connections, a message id, the kinds of event drawn. */
function filterBar(onChange) {
  const endpoints = element("input", { id: "filter-endpoints", placeholder: "1 2", size: "6", title: "endpoints (numbers)" });
  const conns = element("input", { id: "filter-conns", placeholder: "3 4", size: "6", title: "connections (numbers)" });
  const message = element("input", { id: "filter-message", placeholder: "1.1.3", size: "10", title: "a message id (with its reply)" });
  const kinds = new Map();
  const kindBox = element("details", { class: "kinds" }, element("summary", { text: "kinds" }));
  for (const kind of KINDS) {
    const box = element("input", { type: "checkbox", checked: true, "data-kind": kind });
    kinds.set(kind, box);
    kindBox.append(element("label", {}, box, ` ${kind}`));
  }
  const numbers = (input) => input.value.split(/[\s,]+/).filter(Boolean).map(Number).filter(Number.isFinite);
  const read = () => ({
    endpoints: numbers(endpoints),
    conns: numbers(conns),
    message: message.value.trim(),
    kinds: [...kinds].filter(([, box]) => box.checked).map(([k]) => k),
  });
  let timer = 0;
  const changed = () => {
    clearTimeout(timer);
    timer = setTimeout(() => onChange(read()), 120);
  };
  for (const input of [endpoints, conns, message]) input.addEventListener("input", changed);
  kindBox.addEventListener("change", changed);
  const bar = element("form", { class: "filters", onsubmit: (e) => e.preventDefault() },
    element("label", {}, "endpoints ", endpoints), element("label", {}, "conns ", conns),
    element("label", {}, "message ", message), kindBox);
  return { bar, read, setMessage: (id) => { message.value = id; onChange(read()); } };
}

/** The viewer in root: {events, calls, title} for a report; live: {base} to follow a network. */
export function mountViewer(root, { events = [], calls = [], title = "", clock = null, live = null } = {}) {
  root.textContent = "";
  const state = { events: [...events], calls: [...calls], filter: {}, laidOut: 0, chart: null, run: null };
  const heading = element("h1", { text: title || (live ? `localclient, live at ${live.base}` : "localclient run") });
  const summary = element("p", { class: "summary", id: "summary" });
  const storyBox = element("section", { class: "story", id: "story" }, element("h2", { text: "message" }),
    element("p", { class: "hint", text: "Point at an arrow for its message's story; click to keep it." }));
  const side = element("aside", { class: "side" }, storyBox);
  const main = element("main", { class: "main" });
  const filters = filterBar((filter) => {
    state.filter = filter;
    redraw();
  });
  root.append(element("header", {}, heading, filters.bar, summary), element("div", { class: "body" }, main, side));
  let pinned = null;
  const chart = new Chart(main, (id, pin) => {
    if (pin) pinned = id;
    else if (pinned) return;
    showStory(id);
  });

  function showStory(id) {
    storyBox.querySelectorAll(".lines, .hint").forEach((e) => e.remove());
    if (!id || !state.run) {
      chart.choose(new Set());
      storyBox.append(element("p", { class: "hint", text: "Point at an arrow for its message's story; click to keep it." }));
      return;
    }
    const lines = story(state.run, id);
    const list = element("ol", { class: "lines" });
    for (const line of lines) {
      list.append(element("li", { text: line.text, "data-event": line.event ?? "" }));
    }
    storyBox.append(list);
    chart.choose(new Set([baseId(id)]));
  }

  function redraw() {
    const started = performance.now();
    // Live, the chart follows the end of the run: its last LIVE_WINDOW events (a filter finds
    // the others), scrolled on with it when it was at the end.
    let events = state.events;
    let before = 0;
    if (live && events.length > LIVE_WINDOW) {
      const run = readRun(events);
      before = events.length - LIVE_WINDOW - run.started;
      if (before > 0 && !filterOn(state.filter)) {
        // The start-up, the opens of the connections still open where the window starts, the window.
        const from = events.length - LIVE_WINDOW;
        const opens = [...run.conns.values()].filter((c) => c.open >= run.started && c.open < from && (c.closed === null || c.closed >= from)).map((c) => events[c.open]);
        events = [...events.slice(0, run.started), ...opens, ...events.slice(from)];
      } else before = 0;
    }
    const scroll = chart.scroll;
    const { events: shown, omitted } = filterEvents(events, state.filter, state.calls);
    const laid = layout(shown, { live: !!live, clock: clock ?? live?.clock ?? null });
    state.run = readRun(state.events, state.calls);
    state.chart = laid;
    state.laidOut = state.events.length;
    chart.show(laid);
    if (live && state.follow) scroll.scrollTop = scroll.scrollHeight;
    const deliveries = shown.filter((e) => e.event === "delivered").length;
    const took = performance.now() - started;
    state.lastLayoutMs = took;
    summary.textContent = `${state.events.length} events, ${deliveries} deliveries drawn` +
      (laid.manual ? ", the network's clock: manual" : "") + (omitted.count ? `; ${omittedText(omitted)}` : "") +
      (before > 0 ? `; following the end: the first ${before} events are not drawn (a filter finds them)` : "");
    if (live) live.status();
  }

  // Live, the chart keeps its end in view until scrolled up, and again once scrolled down.
  state.follow = true;
  chart.scroll.addEventListener("scroll", () => {
    const scroll = chart.scroll;
    state.follow = scroll.scrollTop + scroll.clientHeight >= scroll.scrollHeight - 40;
  });
  const api = { state, redraw, chart, showStory, filters };
  if (live) followLive(api, side, live);
  else redraw();
  return api;
}

/** The live page: events from GET /events?from=N, the network's state and its controls. */
function followLive(viewer, side, live) {
  const { state } = viewer;
  const base = live.base.replace(/\/$/, "");
  const status = element("p", { class: "live-status", id: "live-status", text: "connecting" });
  const answer = element("p", { class: "answer", id: "answer" });
  const panel = element("section", { class: "controls", id: "controls" });
  side.prepend(element("section", { class: "live" }, element("h2", { text: "network" }), status, answer, panel));
  let source = null;
  let received = 0;
  let timer = 0;
  let refreshTimer = 0;
  let network = null;
  let deliveries = [];
  live.status = () => {
    const behind = received - state.laidOut;
    status.textContent = `${received} events${behind > 0 ? `, drawing: ${behind} behind` : ", all drawn"}` +
      (source && source.readyState === 1 ? "" : " (not connected)") +
      (gap ? `; localclient no longer keeps the first ${gap.first} events of the run` : "");
    status.classList.toggle("behind", behind > 0);
  };

  let next = 0; // the index of the next line of the events (each message's id is the one after it)
  let gap = null;
  function open() {
    source = new EventSource(`${base}/events?from=${next}`);
    // Lines the server no longer keeps (a long run): said, and the chart starts after them.
    source.addEventListener("gap", (message) => {
      try {
        gap = JSON.parse(message.data);
      } catch {
        return;
      }
      next = gap.first;
      live.status();
    });
    source.onmessage = (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return;
      }
      const id = Number(message.lastEventId);
      next = Number.isFinite(id) && id > 0 ? id : next + 1;
      received++;
      state.events.push(event);
      if (["link", "endpoint", "deliveries", "faults", "model", "send", "reply", "delivered", "lost", "dropped", "open", "closed"].includes(event.event)) {
        scheduleRefresh();
      }
      schedule();
    };
    source.onopen = () => live.status();
    source.onerror = () => {
      // Reopened from where it stopped (the server drops a reader that falls behind).
      source.close();
      live.status();
      setTimeout(open, 1000);
    };
  }

  // Layouts no more often than they take time: the page stays responsive and says it is behind.
  let statusTimer = 0;
  function schedule() {
    if (!statusTimer) {
      statusTimer = setTimeout(() => {
        statusTimer = 0;
        live.status();
      }, 100);
    }
    if (timer) return;
    const wait = Math.max(200, 3 * (state.lastLayoutMs ?? 0));
    timer = setTimeout(() => {
      timer = 0;
      viewer.redraw();
    }, wait);
  }

  function scheduleRefresh() {
    if (refreshTimer) return;
    refreshTimer = setTimeout(() => {
      refreshTimer = 0;
      refresh();
    }, 300);
  }

  async function call(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers["Content-Type"] = "application/json";
    }
    const reply = await fetch(base + path, init);
    const text = await reply.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    if (!reply.ok) throw new Error(`${method} ${path}: ${reply.status} ${json?.error ?? text}`);
    return json;
  }

  async function act(method, path, body) {
    const text = `${method} ${path}${body !== undefined ? " " + JSON.stringify(body) : ""}`;
    try {
      const result = await call(method, path, body);
      answer.textContent = `${text} → ${JSON.stringify(result)}`;
      answer.classList.remove("refused");
      if (path === "/clock/advance") {
        // An advance writes no event of its own: the page marks it where it was made.
        const last = state.events[state.events.length - 1];
        state.calls.push([last ? Number(last.t) : 0, text]);
        schedule();
      }
    } catch (error) {
      answer.textContent = error.message;
      answer.classList.add("refused");
    }
    refresh();
  }

  async function refresh() {
    try {
      [network, deliveries] = await Promise.all([call("GET", "/network"), call("GET", "/deliveries")]);
    } catch (error) {
      answer.textContent = error.message;
      return;
    }
    const clock = network.clock?.mode ?? null;
    if (clock !== live.clock) {
      live.clock = clock;
      schedule();
    }
    drawPanel();
  }

  const button = (text, onclick, extra = {}) => element("button", { type: "button", onclick, ...extra, text });
  // What was typed into the panel stays there when the panel is drawn again.
  const typed = new Map();
  panel.addEventListener("input", (event) => {
    if (event.target.dataset.keep) typed.set(event.target.dataset.keep, event.target.value);
  });
  panel.addEventListener("change", (event) => {
    if (event.target.dataset.keep) typed.set(event.target.dataset.keep, event.target.value);
  });
  const input = (key, attributes) => {
    const e = element(key.startsWith("select") ? "select" : "input", { ...attributes, "data-keep": key });
    return e;
  };
  const restore = () => {
    for (const e of panel.querySelectorAll("[data-keep]")) {
      if (typed.has(e.dataset.keep)) e.value = typed.get(e.dataset.keep);
    }
  };
  let shown = "";

  function drawPanel() {
    const now = JSON.stringify([network, deliveries]);
    if (now === shown) return;
    shown = now;
    panel.textContent = "";
    if (!network) return;
    // The clock.
    const clock = network.clock ?? {};
    const step = input("advance", { id: "advance-ms", value: "100", size: "7", title: "ms" });
    panel.append(element("h3", { text: "clock" }), element("p", { id: "clock", text: `${clock.mode ?? "real"}, at ${clockText(Number(clock.now_ms ?? 0))}` }));
    if (clock.mode === "manual") {
      panel.append(element("p", {}, step, " ms ", button("advance", () => act("POST", "/clock/advance", { ms: Number(step.value) }), { id: "advance" })));
    }
    // Deliveries on their way.
    panel.append(element("h3", { text: "on their way" }), element("p", {},
      `${deliveries.length} on the way, deliveries ${network.held ? "held" : "not held"} `,
      network.held ? button("release", () => act("POST", "/deliveries/release"), { id: "release" })
        : button("hold", () => act("POST", "/deliveries/hold"), { id: "hold" })));
    const list = element("table", { class: "deliveries", id: "deliveries" });
    for (const d of deliveries.slice(0, 200)) {
      list.append(element("tr", { "data-message": d.message },
        element("td", { text: d.message }), element("td", { text: `${d.from}→${d.to}` }),
        element("td", { text: d.due_in_ms >= 0 ? `due in ${duration(d.due_in_ms)}` : `due ${duration(-d.due_in_ms)} ago` }),
        element("td", { text: d.held || network.held ? "held" : "" }),
        element("td", {}, button("deliver now", () => act("POST", `/deliveries/${encodeURIComponent(d.message)}/deliver`), { class: "deliver" }))));
    }
    if (deliveries.length > 200) list.append(element("tr", {}, element("td", { colspan: "5", text: `and ${deliveries.length - 200} more` })));
    panel.append(list);
    // Endpoints and their faults.
    panel.append(element("h3", { text: "endpoints" }));
    for (const ep of network.endpoints ?? []) {
      const faults = input(`faults-${ep.endpoint}`, { value: (ep.faults ?? []).join(" "), size: "16", "data-endpoint-faults": ep.endpoint, placeholder: "fragment:3 ping:50" });
      panel.append(element("div", { class: "endpoint-row", "data-endpoint": ep.endpoint },
        element("span", { text: `endpoint ${ep.endpoint}: ${ep.up ? "up" : "down"}, conns ${(ep.connections ?? []).join(" ") || "none"} ` }),
        button(ep.up ? "down" : "up", () => act("POST", `/endpoints/${ep.endpoint}/${ep.up ? "down" : "up"}`), { class: "updown" }),
        element("br"), "faults ", faults,
        button("set", () => act("PUT", `/endpoints/${ep.endpoint}/faults`, { faults: faults.value.split(/\s+/).filter(Boolean) })),
        button("clear", () => act("DELETE", `/endpoints/${ep.endpoint}/faults`))));
    }
    // Links.
    const numbers = (network.endpoints ?? []).map((e) => e.endpoint);
    const select = (id) => {
      const s = input(`select-${id}`, { id });
      for (const n of numbers) s.append(element("option", { value: n, text: n }));
      return s;
    };
    const from = select("link-from");
    const to = select("link-to");
    if (numbers.length > 1) to.value = String(numbers[1]);
    restore();
    const latency = input("link-latency", { id: "link-latency", placeholder: "fixed:250", size: "10" });
    const loss = input("link-loss", { id: "link-loss", placeholder: "%", size: "4" });
    const settings = () => {
      const body = {};
      if (latency.value.trim()) body.latency = latency.value.trim();
      if (loss.value.trim()) body.loss = Number(loss.value);
      return body;
    };
    const path = () => `/links/${from.value}/${to.value}`;
    panel.append(element("h3", { text: "links" }));
    for (const link of network.links ?? []) {
      const own = Object.entries(link).filter(([k]) => k !== "from" && k !== "to").map(([k, v]) => `${k} ${v}`).join(", ");
      panel.append(element("p", { class: "link", text: `${link.from}→${link.to}: ${own}` }));
    }
    panel.append(element("div", { class: "link-form" }, from, "→", to, " latency ", latency, " loss ", loss, element("br"),
      button("set", () => act("PUT", path(), settings()), { id: "link-set" }),
      button("down", () => act("PUT", path(), { down: true }), { id: "link-down" }),
      button("up", () => act("PUT", path(), { down: false }), { id: "link-up" }),
      button("follow the model", () => act("DELETE", path()), { id: "link-clear" })));
    // Faults on open connections.
    const conn = input("conn-faults-conn", { id: "conn-faults-conn", size: "4", placeholder: "conn" });
    const connFaults = input("conn-faults", { id: "conn-faults", size: "16", placeholder: "stall:10" });
    const set = Object.entries(network.faults ?? {}).map(([c, f]) => `conn ${c}: ${f.join(" ")}`);
    panel.append(element("h3", { text: "faults on connections" }), element("p", { text: set.join("; ") || "none" }),
      element("div", {}, conn, connFaults,
        button("set", () => act("PUT", `/connections/${conn.value}/faults`, { faults: connFaults.value.split(/\s+/).filter(Boolean) })),
        button("clear", () => act("DELETE", `/connections/${conn.value}/faults`))));
    // The model.
    const model = network.model ?? {};
    const modelLatency = input("model-latency", { id: "model-latency", value: model.latency ?? "", size: "12" });
    const modelLoss = input("model-loss", { id: "model-loss", value: model.loss ?? "", size: "4" });
    panel.append(element("h3", { text: "model" }), element("div", {}, "latency ", modelLatency, " loss ", modelLoss,
      button("set", () => act("PUT", "/model", { latency: modelLatency.value.trim(), loss: Number(modelLoss.value) }), { id: "model-set" })));
    restore();
  }

  open();
  refresh();
  viewer.redraw();
}

/** Starts the page: the run inside it (a report), else live from the server that served it. */
export function boot() {
  const root = document.getElementById("app");
  const data = document.getElementById("run-events");
  let run = null;
  try {
    run = data ? JSON.parse(data.textContent) : null;
  } catch (error) {
    root.textContent = `The run in this page cannot be read: ${error.message}`;
    return null;
  }
  if (run) {
    let events = run.events;
    try {
      if (typeof events === "string") events = parseEvents(events, run.name ?? "events");
    } catch (error) {
      root.textContent = error.message;
      return null;
    }
    document.title = run.title ? `${run.title} · localclient` : "localclient run";
    return mountViewer(root, { events, calls: run.calls ?? [], title: run.title ?? "", clock: run.clock ?? null });
  }
  document.title = "localclient, live";
  return mountViewer(root, { live: { base: location.origin } });
}

if (typeof document !== "undefined" && document.getElementById("app")) {
  window.localclientViewer = boot();
}
