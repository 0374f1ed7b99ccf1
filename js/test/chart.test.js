import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { parseEvents, renderChart } from "../lib/index.js";
import { duration, formatG } from "../lib/chart.js";
import { here, stories, storiesFolder, tree } from "./helpers.js";

const python = "/usr/bin/python3";
const pythonKit = path.join(tree, "python");
// The Python kit's chart, where it can run (its package imports websockets).
function pythonChart(events, title) {
  if (!existsSync(path.join(pythonKit, "localclient", "chart.py"))) return { reason: "not in the source tree: no python/localclient" };
  const folder = mkdtempSync(path.join(os.tmpdir(), "chart-"));
  const input = path.join(folder, "run.jsonl");
  writeFileSync(input, events.map((e) => JSON.stringify(e) + "\n").join(""));
  const run = spawnSync(python, ["-m", "localclient.chart", input, "-o", path.join(folder, "run.svg"), "--title", title],
    { cwd: pythonKit, encoding: "utf8", env: { ...process.env, PYTHONPATH: pythonKit } });
  if (run.error || run.status !== 0) return { reason: `the Python kit's chart does not run here: ${(run.error?.message ?? run.stderr).trim().split("\n").pop()}` };
  return { svg: readFileSync(path.join(folder, "run.svg"), "utf8") };
}

for (const [name, , events] of stories()) {
  test(`${name}: the chart is the Python kit's, to the byte`, (t) => {
    const { svg, reason } = pythonChart(events, name);
    if (reason) return t.skip(reason);
    assert.equal(renderChart(events, { title: name }), svg);
    return undefined;
  });
}

test("the chart draws each message's fate", () => {
  const events = parseEvents(readFileSync(path.join(storiesFolder, "a-broken-run.events.jsonl"), "utf8"));
  const svg = renderChart(events, { title: "a <broken> run", calls: [[0.0101, 'POST /clock/advance {"ms": 5}']] });
  assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="\d+" height="\d+"/);
  assert.match(svg, /font-weight="bold">a &lt;broken&gt; run<\/text>/);
  const count = (re) => (svg.match(re) ?? []).length;
  assert.equal(count(/class="delivery" data-message="1\.1\.3"/g), 2); // one arrow per copy
  assert.equal(count(/class="lost" data-message="1\.1\.2"/g), 1);
  assert.equal(count(/class="dropped" data-message="1\.1\.7"/g), 1);
  assert.equal(count(/class="pending" data-message="1\.1\.10"/g), 1);
  assert.equal(count(/class="error"/g), 2);
  assert.match(svg, />POST \/clock\/advance \{"ms": 5\}<\/text>/);
  assert.match(svg, />1\.1\.10 on its way at the end, due in 9\.84 min</);
});

const DURATIONS = [[12.037, "12.04 ms"], [0.5, "0.5 ms"], [999.96, "1000 ms"], [3500, "3.5 s"], [738_000, "12.3 min"], [5_400_000, "1.5 h"], [0, "0 ms"]];
test("delays read as people read them", () => {
  for (const [ms, text] of DURATIONS) assert.equal(duration(ms), text);
  assert.equal(formatG(0.00001234, 3), "1.23e-05");
  assert.equal(formatG(123456, 3), "1.23e+05");
});

test("the chart command: a file of events to SVG, and a clear failure for anything else", () => {
  const folder = mkdtempSync(path.join(os.tmpdir(), "chart-cli-"));
  const command = path.join(here, "..", "bin", "localclient-chart.js");
  const good = spawnSync(process.execPath, [command, path.join(storiesFolder, "a-good-run.events.jsonl"), "-o", path.join(folder, "run.svg")], { encoding: "utf8" });
  assert.equal(good.status, 0, good.stderr);
  assert.match(good.stderr, /: 15 deliveries, 46 events$/m);
  assert.match(readFileSync(path.join(folder, "run.svg"), "utf8"), /<\/svg>\n$/);
  writeFileSync(path.join(folder, "bad.jsonl"), '{"t":0,"event":"ready","endpoints":1}\nnot json\n');
  const bad = spawnSync(process.execPath, [command, path.join(folder, "bad.jsonl")], { encoding: "utf8" });
  assert.equal(bad.status, 1);
  assert.match(bad.stderr, /^chart: .*bad\.jsonl line 2 is not JSON: /);
  const none = spawnSync(process.execPath, [command, path.join(folder, "missing.jsonl")], { encoding: "utf8" });
  assert.equal(none.status, 1);
  assert.match(none.stderr, /^chart: ENOENT/);
  assert.equal(spawnSync(process.execPath, [command], { encoding: "utf8" }).status, 2);
});
