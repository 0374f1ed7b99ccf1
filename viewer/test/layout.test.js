// The layout in Node: where the labels go (never on each other), what each arrow and mark says.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { filterEvents, layout, omittedText, overlappingLabels, parseEvents, readRun, story } from "../layout.js";
import { clockAdvances, manySends, overtaking } from "./runs.js";

const recorded = parseEvents(readFileSync(fileURLToPath(new URL("../../python/tests/data/run.jsonl", import.meta.url)), "utf8"));

const runs = [
  ["a recorded run of three endpoints", recorded, []],
  ["messages that overtake each other", overtaking(), []],
  ["clock advances, holds, a link down", clockAdvances().events, clockAdvances().calls],
  ["300 sends", manySends(300), []],
  ["10,000 events", manySends(3700), []],
];

function describe(label) {
  return `${label.kind} ${JSON.stringify(label.text)} at ${label.x.toFixed(1)},${label.y.toFixed(1)} (${label.w.toFixed(1)}×${label.h})`;
}

// The distance from a point to the segment from (x1, y1) to (x2, y2).
function distance(px, py, { x1, y1, x2, y2 }) {
  const dx = x2 - x1, dy = y2 - y1;
  const f = dx || dy ? Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / (dx * dx + dy * dy))) : 0;
  return Math.hypot(px - (x1 + f * dx), py - (y1 + f * dy));
}

for (const [name, events, calls] of runs) {
  test(`no label overlaps another, and every label is inside the chart: ${name}`, () => {
    const chart = layout(events, { calls });
    const pairs = overlappingLabels(chart.labels);
    assert.deepEqual(pairs.slice(0, 5).map(([a, b]) => `${describe(a)} overlaps ${describe(b)}`), []);
    for (const label of chart.labels) {
      assert.ok(label.x >= 0 && label.y >= 0 && label.x + label.w <= chart.width && label.y + label.h <= chart.height,
        `${describe(label)} outside ${chart.width}×${chart.height}`);
    }
  });

  test(`one arrow per delivery, labelled with its id, size and delay, near it: ${name}`, () => {
    const chart = layout(events, { calls });
    const run = readRun(events, calls);
    const deliveries = events.filter((e) => e.event === "delivered");
    const arrows = chart.shapes.filter((s) => s.type === "delivery" || s.type === "loop");
    assert.deepEqual(arrows.map((a) => `${a.message}>${a.conn}`).sort(), deliveries.map((e) => `${e.message}>${e.conn}`).sort());
    const labels = chart.labels.filter((l) => l.kind === "delivered");
    assert.equal(labels.length, arrows.length);
    const leaders = new Set(chart.shapes.filter((s) => s.type === "leader").map((s) => s.event));
    labels.forEach((label) => {
      const e = run.events[label.event];
      const sent = run.messages.get(e.message);
      assert.ok(label.text.startsWith(`${e.message} · ${sent.bytes} B · `), label.text);
      const arrow = arrows.find((a) => a.event === label.event);
      if (label.margin) assert.ok(leaders.has(label.event), `${describe(label)} in the margin without a leader`);
      else {
        const near = distance(label.x + label.w / 2, label.y + label.h / 2, arrow.type === "loop" ? { ...arrow, x1: arrow.x1 + 36, x2: arrow.x2 + 36 } : arrow);
        assert.ok(near < label.w / 2 + 12, `${describe(label)} is ${near.toFixed(0)} px from its arrow`);
      }
    });
  });
}

test("messages that overtake each other keep their labels apart, off the crossing", () => {
  const chart = layout(overtaking());
  const labels = chart.labels.filter((l) => l.kind === "delivered");
  assert.deepEqual(labels.map((l) => l.text), ["1.1.3 · 7 B · 1 ms", "1.1.2 · 7 B · 3 ms", "1.1.1 · 120 B · 5 ms"]);
  const arrows = chart.shapes.filter((s) => s.type === "delivery");
  // 1.1.1 is crossed by both others: its label is on none of their lines' crossings.
  for (const label of labels) {
    for (const other of arrows.filter((a) => a.message !== label.message)) {
      const middle = [(other.x1 + other.x2) / 2, (other.y1 + other.y2) / 2];
      assert.ok(!(middle[0] > label.x && middle[0] < label.x + label.w && middle[1] > label.y && middle[1] < label.y + label.h),
        `${label.text} covers the middle of ${other.message}'s arrow`);
    }
  }
});

test("under the manual clock the axis reads the network's clock, each reading once", () => {
  const { events, calls } = clockAdvances();
  const chart = layout(events, { calls });
  assert.equal(chart.manual, true);
  const axis = chart.labels.filter((l) => l.kind === "axis").map((l) => l.text);
  assert.deepEqual(axis, ["0.000 ms", "20.000 ms", "240.000 ms", "250.000 ms", "1.2500 s", "1 min 1.3 s"]);
  assert.ok(chart.labels.some((l) => l.kind === "axis-title" && l.text === "clock (manual)"));
  // The real clock: seconds since the start, as t says.
  const real = layout(overtaking()).labels.filter((l) => l.kind === "axis").map((l) => l.text);
  assert.deepEqual(real.slice(0, 3), ["2.000 ms", "3.000 ms", "10.000 ms"]);
  assert.equal(new Set(real).size, real.length);
});

test("each kind of fate and change is drawn and says what it is", () => {
  const { events, calls } = clockAdvances();
  const chart = layout(events, { calls });
  const text = (kind) => chart.labels.filter((l) => l.kind === kind).map((l) => l.text);
  assert.deepEqual(text("delivered"), ["1.1.2 · 3 B · 20 ms", "1.1.1 · 64 B · 240 ms", "1.1.3 · 5 B · 1 s · held", "1.1.1r · 900 B · 1.01 s · held"]);
  assert.deepEqual(text("lost"), ["1.1.4 lost: the link is down"]);
  assert.deepEqual(text("dropped"), ["1.1.5 dropped: no connection open on the endpoint"]);
  assert.deepEqual(text("pending"), ["1.1.6 held at the end, due now"]);
  assert.deepEqual(text("closed"), ["closed: endpoint down (close 1001)", "closed: server stopping"]);
  assert.deepEqual(text("conn"), ["conn 1 alice", "conn 2 bob"]); // from their named events
  assert.deepEqual([...text("paused"), ...text("resumed")], ["reads held: 70000 B queued", "reads resumed: 0 B queued"]);
  assert.deepEqual(text("mark"), ['POST /clock/advance {"ms": 250}', "deliveries held", 'POST /clock/advance {"ms": 1000}',
    "deliveries released", "link 1→2: down", "link 1→2: follows the model", "endpoint 2 down",
    'POST /clock/advance {"ms": 60000}', "deliveries held", "faults on endpoint 1: fragment:7, ping:50"]);
  const held = chart.shapes.filter((s) => s.held).map((s) => `${s.type} ${s.message}`);
  assert.deepEqual(held, ["delivery 1.1.3", "delivery 1.1.1r", "pending 1.1.6"]);
  assert.equal(chart.shapes.filter((s) => s.type === "mark").length, 10);
});

test("a filter keeps what it names, with the stories of its messages, and says what it left out", () => {
  const cases = [
    [{ conns: [3] }, ["1.1.1", "1.1.3", "1.1.4", "1.1.5", "1.1.6"], [1, 2, 3]],
    [{ endpoints: [1] }, ["1.1.1", "1.1.1r", "1.1.2", "1.1.3", "1.1.3r", "1.1.4", "1.1.4r", "1.1.5", "1.1.5r", "1.1.6", "1.1.6r", "1.1.7", "1.1.8", "1.1.9"], [1, 2, 3]],
    [{ message: "1.1.4" }, ["1.1.4", "1.1.4r"], [1, 2, 3]],
    [{ message: "1.1.4r" }, ["1.1.4", "1.1.4r"], [1, 2, 3]],
    [{ kinds: ["send", "lost"] }, ["1.1.1", "1.1.2", "1.1.3", "1.1.4", "1.1.4r", "1.1.5", "1.1.6", "1.1.7", "1.1.8", "1.1.9"], [1, 2, 3]],
  ];
  for (const [filter, messages, conns] of cases) {
    const { events, omitted } = filterEvents(recorded, filter);
    const ids = [...new Set(events.filter((e) => e.event === "send" || e.event === "reply").map((e) => e.message))].sort();
    assert.deepEqual(ids, messages, JSON.stringify(filter));
    const drawn = layout(events).columns.map((c) => c.conn);
    assert.deepEqual(drawn.sort(), [...conns].sort(), JSON.stringify(filter));
    assert.equal(omitted.count, recorded.length - events.length);
  }
  // Without sends and replies, the delivered still have their arrows (and so their sends).
  const deliveredOnly = filterEvents(recorded, { kinds: ["delivered"] }).events;
  assert.equal(layout(deliveredOnly).shapes.filter((s) => s.type === "delivery" || s.type === "loop").length, 15);
  assert.equal(deliveredOnly.filter((e) => e.event === "send" || e.event === "reply").length, 10);
  const { omitted } = filterEvents(recorded, { message: "1.1.7" });
  assert.match(omittedText(omitted), /^left out: \d+ events \(\d+ delivered, .*\); connections not drawn: 2, 3$/);
});

test("a message's story: its send, each copy's fate, its reply's", () => {
  const lines = story(readRun(recorded), "1.1.4r").map((l) => l.text.replace(/, t=[\d.]+ s$/, ""));
  assert.deepEqual(lines, [
    "1.1.4: sent by conn 1 (endpoint 1) to endpoint 2, 2 B, with a SURB",
    "  delivered to conn 2 after 24.61 ms",
    "  delivered to conn 3 after 24.61 ms",
    "1.1.4r: reply by conn 2 through the SURB of 1.1.4, 9 B",
    "  lost: drawn",
  ]);
});

test("an events text that is not events is refused, naming its line", () => {
  const cases = [
    ['{"t":0,"event":"ready","endpoints":1}\n{"t":0,\n', /run line 2 is not JSON/],
    ['{"t":0,"event":"ready","endpoints":1}\n\n[1, 2]\n', /run line 3 is not an event: \[1, 2\]/],
    ['"event"\n', /run line 1 is not an event/],
  ];
  for (const [text, error] of cases) assert.throws(() => parseEvents(text, "run"), error);
  // Events with fields missing or of other types are drawn as far as they go, never a crash.
  const odd = [{ event: "delivered", message: "9.9.9", conn: 7 }, { event: "send", message: 5 }, { event: "closed", conn: 99 },
    { event: "open", conn: 1, endpoint: 1 }, { event: "lost", message: "1.1.1" }, { event: "link" }];
  assert.equal(overlappingLabels(layout(odd).labels).length, 0);
});
