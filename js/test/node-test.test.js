import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fakeLocalclient, here, program, readEvents, storiesFolder } from "./helpers.js";

const { reason } = program();

test("the fixture stops and checks each network, and records the failed tests' runs", { skip: reason ?? false }, () => {
  const runs = mkdtempSync(path.join(os.tmpdir(), "localclient-runs-test-"));
  // A run that never closes conn 3.
  const broken = readEvents(path.join(storiesFolder, "a-good-run.events.jsonl"))
    .filter((e) => !(e.event === "closed" && e.conn === 3) && e.event !== "control")
    .filter((e) => e.event !== "listening" || e.endpoint === 1)
    .filter((e) => e.event !== "ready");
  const run = spawnSync(process.execPath, ["--test", "--test-reporter=tap", path.join(here, "fixtures", "fixture-runs.js")], {
    encoding: "utf8",
    env: { ...withoutTestContext(process.env), LOCALCLIENT_RUNS: runs, BROKEN_LOCALCLIENT: fakeLocalclient(broken) },
    timeout: 120_000,
  });
  const out = run.stdout;
  assert.equal(run.status, 1, out + run.stderr);
  assert.match(out, /^\s*not ok \d+ - a message that never comes$/m);
  assert.match(out, /nothing arrived on conn 2 within 0\.2 s: 1\.1\.1 was lost/);
  const folder = path.join(runs, "fixture-runs", "a_message_that_never_comes");
  const events = path.join(folder, "localclient.events.jsonl");
  const chart = path.join(folder, "localclient.svg");
  assert.ok(out.includes(`localclient: events: ${events}`), out);
  assert.ok(out.includes(`localclient: chart:  ${chart}`), out);
  assert.ok(readEvents(events).some((e) => e.event === "lost" && e.message === "1.1.1"));
  assert.match(readFileSync(chart, "utf8"), /<line class="lost" data-message="1\.1\.1"/);

  assert.match(out, /^\s*not ok \d+ - a run that breaks an invariant fails a test that passed$/m);
  assert.match(out, /conn 3 has 0 closed events, not one/);
  assert.ok(existsSync(path.join(runs, "fixture-runs", "a_run_that_breaks_an_invariant_fails_a_test_that_passed", "localclient.svg")));

  assert.match(out, /^\s*ok \d+ - a test that passes keeps nothing$/m);
  assert.ok(!existsSync(path.join(runs, "fixture-runs", "a_test_that_passes_keeps_nothing")));
  assert.match(out, /^\s*ok \d+ - a test that needs what the localclient lacks is skipped # SKIP needs what the localclient lacks: .* has no --clock$/m);
  assert.match(out, /^\s*ok \d+ - node:test's own test\(\) works too$/m);
  // (Node 18 reports the file as a test of its own, around its tests.)
  assert.equal((out.match(/^\s*not ok \d+ - (?!\/)/gm) ?? []).length, 2);
});

// node:test marks the processes it starts; a test run of its own starts afresh.
function withoutTestContext(env) {
  const copy = { ...env };
  delete copy.NODE_TEST_CONTEXT;
  return copy;
}

test("the manual's example runs as written", { skip: reason ?? false }, (t) => {
  const manual = path.join(here, "..", "..", "docs", "localclient.md");
  if (!existsSync(manual)) return t.skip("not in the source tree: no docs/localclient.md");
  const text = readFileSync(manual, "utf8");
  const block = text.split("<!-- testkit example: javascript -->\n```js\n")[1]?.split("```\n")[0];
  assert.ok(block, "no JavaScript testkit example in docs/localclient.md");
  // Inside the package's folder, where "localclient/node-test" names the package itself.
  const folder = mkdtempSync(path.join(here, "..", ".manual-example-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  writeFileSync(path.join(folder, "example.test.js"), block);
  const run = spawnSync(process.execPath, ["--test", "--test-reporter=tap", path.join(folder, "example.test.js")],
    { encoding: "utf8", env: withoutTestContext(process.env), timeout: 120_000 });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /^\s*ok \d+ - a lossy network$/m);
  return undefined;
});
