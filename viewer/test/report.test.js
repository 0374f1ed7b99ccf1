// The run's page as a failed test leaves it (one HTML file, the events inside), in Chromium.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { layout, parseEvents } from "../layout.js";
import { openBrowser, reportFile, repository, screenshotPath } from "./browser.js";
import { clockAdvances, manySends, overtaking } from "./runs.js";

const recorded = parseEvents(readFileSync(join(repository, "python/tests/data/run.jsonl"), "utf8"));
let browser;

before(async () => {
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
});

async function open(name, events, options) {
  const file = reportFile(name, events, options);
  const { page } = browser;
  browser.errors.length = 0;
  await page.goto(pathToFileURL(file).href);
  await page.waitForSelector("#summary:not(:empty)", { timeout: 30000 });
  return page;
}

// The boxes of the page's label texts that overlap, as the browser measured them.
function overlapsInPage(page) {
  return page.evaluate(() => {
    // Within each SVG: the sticky header's covers the chart's as it scrolls under it.
    const boxes = [...document.querySelectorAll("svg text")].map((t) => {
      const r = t.getBoundingClientRect();
      return { svg: t.ownerSVGElement, text: t.textContent, x: r.left, y: r.top, w: r.width, h: r.height };
    }).filter((b) => b.w > 0);
    const pairs = [];
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        if (a.svg !== b.svg) continue;
        // The halo's antialiasing aside: more than half a pixel into each other.
        if (a.x + 0.5 < b.x + b.w && b.x + 0.5 < a.x + a.w && a.y + 0.5 < b.y + b.h && b.y + 0.5 < a.y + a.h) pairs.push(`${a.text} / ${b.text}`);
      }
    }
    return { count: boxes.length, pairs };
  });
}

test("a report's arrows are its events' deliveries, each with its id, and the page reads alone", async () => {
  const page = await open("recorded", recorded);
  const arrows = await page.$$eval("line.delivery, path.delivery", (lines) => lines.map((l) => `${l.dataset.message}>${l.dataset.conn}`));
  const deliveries = recorded.filter((e) => e.event === "delivered").map((e) => `${e.message}>${e.conn}`);
  assert.deepEqual(arrows.sort(), deliveries.sort());
  const texts = await page.$$eval("text.label-delivered", (t) => t.map((e) => e.textContent));
  for (const e of recorded.filter((x) => x.event === "delivered")) {
    assert.ok(texts.some((t) => t.startsWith(`${e.message} · `)), `no label for ${e.message}`);
  }
  assert.deepEqual(await page.$$eval("line.lost", (l) => l.map((e) => e.dataset.message)), ["1.1.2", "1.1.4r"]);
  assert.deepEqual(await page.$$eval("line.dropped", (l) => l.map((e) => e.dataset.message)), ["1.1.7"]);
  assert.equal(await page.textContent("#summary"), `${recorded.length} events, 15 deliveries drawn`);
  await page.screenshot({ path: screenshotPath("report-recorded"), fullPage: true });
  assert.deepEqual(browser.errors, []);
});

for (const [name, events, calls] of [
  ["overtaking", overtaking(), []],
  ["clock-advances", clockAdvances().events, clockAdvances().calls],
  ["300-sends", manySends(300), []],
]) {
  test(`no text of the page overlaps another, as the browser draws it: ${name}`, async () => {
    const page = await open(name, events, { calls });
    const { count, pairs } = await overlapsInPage(page);
    assert.ok(count > 10, `only ${count} texts drawn`);
    assert.deepEqual(pairs.slice(0, 5), []);
    await page.screenshot({ path: screenshotPath(`report-${name}`) });
    assert.deepEqual(browser.errors, []);
  });
}

test("a message's whole story on a click; hovering another keeps it", async () => {
  const page = await open("story", recorded);
  await page.click('text.label-delivered[data-message="1.1.4"] >> nth=1');
  const lines = await page.$$eval("#story li", (l) => l.map((e) => e.textContent.replace(/, t=[\d.]+ s$/, "")));
  assert.deepEqual(lines, [
    "1.1.4: sent by conn 1 (endpoint 1) to endpoint 2, 2 B, with a SURB",
    "  delivered to conn 2 after 24.61 ms",
    "  delivered to conn 3 after 24.61 ms",
    "1.1.4r: reply by conn 2 through the SURB of 1.1.4, 9 B",
    "  lost: drawn",
  ]);
  const chosen = await page.$$eval(".chosen", (e) => [...new Set(e.map((x) => x.dataset.message))].sort());
  assert.deepEqual(chosen, ["1.1.4", "1.1.4r"]);
  await page.hover('text.label-delivered[data-message="1.1.5"] >> nth=0');
  assert.match(await page.textContent("#story"), /1\.1\.4r: reply/);
  await page.screenshot({ path: screenshotPath("report-story") });
});

test("the filters keep what they name and the summary says what they left out", async () => {
  const page = await open("filters", recorded);
  const cases = [
    ["#filter-conns", "3", (e) => e.conn === 3, /left out: \d+ events/],
    ["#filter-message", "1.1.1", null, /left out: \d+ events/],
  ];
  for (const [input, value, , summary] of cases) {
    await page.fill(input, value);
    await page.waitForFunction((re) => new RegExp(re).test(document.querySelector("#summary").textContent), summary.source, { timeout: 30000 });
    await page.fill(input, "");
    await page.waitForFunction(() => !/left out/.test(document.querySelector("#summary").textContent), null, { timeout: 30000 });
  }
  await page.fill("#filter-message", "1.1.1");
  await page.waitForFunction(() => /left out/.test(document.querySelector("#summary").textContent), null, { timeout: 30000 });
  const arrows = await page.$$eval("line.delivery", (l) => l.map((e) => e.dataset.message).sort());
  assert.deepEqual(arrows, ["1.1.1", "1.1.1", "1.1.1r"]);
  await page.fill("#filter-message", "");
  await page.click(".kinds summary");
  await page.uncheck('input[data-kind="delivered"]');
  await page.waitForFunction(() => document.querySelectorAll("line.delivery").length === 0, null, { timeout: 30000 });
  assert.ok(await page.$$eval("line.lost", (l) => l.length) === 2);
});

test("a run of 10,000 events is drawn as it scrolls: what is on screen, its labels apart", async () => {
  const events = manySends(3700);
  assert.ok(events.length >= 10000, `${events.length} events`);
  const page = await open("10000-events", events);
  const expected = layout(events).labels.length;
  const drawn = await page.$$eval("svg text", (t) => t.length);
  assert.ok(drawn > 20 && drawn < expected / 4, `${drawn} of ${expected} labels drawn at first`);
  // The last delivery's arrow, drawn once scrolled to; the pending ones at the end.
  const chart = layout(events);
  const last = chart.shapes.filter((s) => s.type === "delivery").at(-1);
  assert.equal(await page.$(`line.delivery[data-message="${last.message}"]`), null);
  await page.$eval(".scroll", (s, y) => { s.scrollTop = y - 300; }, last.y2);
  await page.waitForSelector(`line.delivery[data-message="${last.message}"]`, { timeout: 30000 });
  const { pairs: middle } = await overlapsInPage(page);
  assert.deepEqual(middle.slice(0, 5), []);
  await page.$eval(".scroll", (s) => { s.scrollTop = s.scrollHeight; });
  const pending = events.filter((e) => e.event === "pending").at(-1);
  await page.waitForSelector(`line.pending[data-message="${pending.message}"]`, { timeout: 30000 });
  const { pairs } = await overlapsInPage(page);
  assert.deepEqual(pairs.slice(0, 5), []);
  await page.screenshot({ path: screenshotPath("report-10000-events-end") });
  assert.deepEqual(browser.errors, []);
});
