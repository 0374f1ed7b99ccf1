// Crafted runs for the tests: the events localclient writes, made up to show one thing each.

const address = "0".repeat(192);

/** The start of a run of N endpoints, and its connections opened (conn -> endpoint). */
export function start(endpoints, conns, { manual = false, names = {} } = {}) {
  const events = [];
  for (let n = 1; n <= endpoints; n++) {
    events.push({ t: 0.0001, event: "listening", endpoint: n, url: `ws://127.0.0.1:${40000 + n}`, address });
  }
  events.push({ t: 0.0002, event: "model", latency: "uniform:5,30", loss: 0, seed: 1 });
  events.push({ t: 0.0002, event: "control", url: "http://127.0.0.1:39999" });
  events.push({ t: 0.0002, event: "ready", endpoints });
  let t = 0.001;
  Object.entries(conns).forEach(([conn, endpoint]) => {
    events.push({ t: (t += 0.001), event: "open", conn: Number(conn), endpoint, peer: `127.0.0.1:${50000 + Number(conn)}` });
    if (names[conn]) events.push({ t, event: "named", conn: Number(conn), name: names[conn], id_prefix: `${endpoint}.1` });
  });
  return { events, t, manual };
}

/** Two messages from endpoint 1 to 2, the second overtaking the first (their arrows cross). */
export function overtaking() {
  const { events } = start(2, { 1: 1, 2: 2 });
  events.push(
    { t: 0.010, event: "send", conn: 1, message: "1.1.1", to: 2, surb: false, bytes: 120 },
    { t: 0.011, event: "send", conn: 1, message: "1.1.2", to: 2, surb: false, bytes: 7 },
    { t: 0.012, event: "send", conn: 1, message: "1.1.3", to: 2, surb: false, bytes: 7 },
    { t: 0.013, event: "delivered", message: "1.1.3", conn: 2, delay_ms: 1.0 },
    { t: 0.014, event: "delivered", message: "1.1.2", conn: 2, delay_ms: 3.0 },
    { t: 0.015, event: "delivered", message: "1.1.1", conn: 2, delay_ms: 5.0 },
    { t: 0.020, event: "closed", conn: 1, reason: "server stopping" },
    { t: 0.020, event: "closed", conn: 2, reason: "server stopping" },
  );
  return events;
}

/**
 * Under the manual clock: sends, deliveries held, clock advances (the kit's notes of them),
 * one handed over while held, a link down and the next message lost, a message to a gone
 * endpoint dropped, one held still at the end.
 */
export function clockAdvances() {
  const { events } = start(2, { 1: 1, 2: 2 }, { names: { 1: "alice", 2: "bob" } });
  const calls = [];
  let t = 0.01;
  const at = () => (t += 0.001);
  events.push({ t: at(), event: "send", conn: 1, message: "1.1.1", to: 2, surb: true, bytes: 64 });
  events.push({ t: at(), event: "send", conn: 1, message: "1.1.2", to: 2, surb: false, bytes: 3 });
  calls.push([t, 'POST /clock/advance {"ms": 250}']);
  events.push({ t: at(), event: "delivered", message: "1.1.2", conn: 2, delay_ms: 20, clock_ms: 20 });
  events.push({ t: at(), event: "delivered", message: "1.1.1", conn: 2, delay_ms: 240, clock_ms: 240 });
  events.push({ t: at(), event: "reply", conn: 2, message: "1.1.1r", bytes: 900 });
  events.push({ t: at(), event: "deliveries", held: true });
  events.push({ t: at(), event: "send", conn: 1, message: "1.1.3", to: 2, surb: false, bytes: 5 });
  calls.push([t, 'POST /clock/advance {"ms": 1000}']);
  events.push({ t: at(), event: "delivered", message: "1.1.3", conn: 2, delay_ms: 1000, clock_ms: 1250 });
  events.push({ t: at(), event: "deliveries", held: false });
  events.push({ t: at(), event: "delivered", message: "1.1.1r", conn: 1, delay_ms: 1010, clock_ms: 1250 });
  events.push({ t: at(), event: "link", from: 1, to: 2, down: true });
  events.push({ t: at(), event: "send", conn: 1, message: "1.1.4", to: 2, surb: false, bytes: 5 });
  events.push({ t: at(), event: "lost", message: "1.1.4", reason: "the link is down" });
  events.push({ t: at(), event: "link", from: 1, to: 2 });
  events.push({ t: at(), event: "endpoint", endpoint: 2, up: false });
  events.push({ t: at(), event: "closed", conn: 2, reason: "endpoint down (close 1001)" });
  events.push({ t: at(), event: "send", conn: 1, message: "1.1.5", to: 2, surb: false, bytes: 5 });
  calls.push([t, 'POST /clock/advance {"ms": 60000}']);
  events.push({ t: at(), event: "dropped", message: "1.1.5", reason: "no connection open on the endpoint" });
  events.push({ t: at(), event: "deliveries", held: true });
  events.push({ t: at(), event: "send", conn: 1, message: "1.1.6", to: 1, surb: false, bytes: 5 });
  events.push({ t: at(), event: "faults", endpoint: 1, faults: ["fragment:7", "ping:50"] });
  events.push({ t: at(), event: "paused", conn: 1, queued: 70000 });
  events.push({ t: at(), event: "resumed", conn: 1, queued: 0 });
  events.push({ t: at(), event: "pending", message: "1.1.6", due_in_ms: 0 });
  events.push({ t: at(), event: "closed", conn: 1, reason: "server stopping" });
  return { events, calls };
}

/** N sends from conn 1 to endpoint 2 (two connections there), fates of every kind. */
export function manySends(n, { seed = 7 } = {}) {
  const { events } = start(3, { 1: 1, 2: 2, 3: 2, 4: 3 });
  let random = seed;
  const next = () => ((random = (random * 1103515245 + 12345) % 2147483648) / 2147483648);
  const due = [];
  let t = 0.01;
  for (let k = 1; k <= n; k++) {
    t += 0.0002;
    const id = `1.1.${k}`;
    const to = k % 10 === 0 ? 3 : 2;
    events.push({ t, event: "send", conn: 1, message: id, to, surb: k % 3 === 0, bytes: 1 + Math.floor(next() * 4000) });
    if (k % 7 === 0) events.push({ t, event: "lost", message: id, reason: "drawn" });
    else due.push({ id, to, at: t + 0.001 + next() * 0.03, sent: t });
    while (due.length) {
      due.sort((a, b) => a.at - b.at);
      if (due[0].at > t) break;
      const d = due.shift();
      const delay = (d.at - d.sent) * 1000;
      if (d.to === 3) events.push({ t: d.at, event: "delivered", message: d.id, conn: 4, delay_ms: delay });
      else {
        events.push({ t: d.at, event: "delivered", message: d.id, conn: 2, delay_ms: delay });
        events.push({ t: d.at, event: "delivered", message: d.id, conn: 3, delay_ms: delay });
      }
      t = Math.max(t, d.at);
    }
  }
  for (const d of due) events.push({ t: (t += 0.0001), event: "pending", message: d.id, due_in_ms: 4 });
  for (const conn of [1, 2, 3, 4]) events.push({ t: (t += 0.0001), event: "closed", conn, reason: "server stopping" });
  return events;
}
