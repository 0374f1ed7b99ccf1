// The node:test fixture: mixnet(t, {...}) starts a network that is stopped and checked when the
// test ends; when the test fails, its events and its chart are written to a folder named after
// the test, and the test's output names both.
import { mkdirSync, rmSync } from "node:fs";
import nodeTest from "node:test";
import os from "node:os";
import path from "node:path";
import { RunError } from "./errors.js";
import { startNetwork } from "./network.js";
import { servePage as serve } from "./page.js";

const networksOf = new WeakMap();

function folderFor(t) {
  const root = process.env.LOCALCLIENT_RUNS || path.join(os.tmpdir(), `localclient-runs-${os.userInfo().uid}`);
  const file = path.basename(process.argv[1] ?? "test").replace(/\.[^.]*$/, "");
  const name = (t.fullName ?? t.name).replace(/[^A-Za-z0-9._-]+/g, "_").slice(0, 120);
  return path.join(root, file, name);
}

// The tests of this kit's test() that threw: what Node before 20.12 does not tell an after hook.
const failedTests = new WeakSet();
const wrappedTests = new WeakSet();

// What the after hook knows of the test: false when it failed, true when it passed, and null
// where nobody can say (a plain node:test test on Node before 20.12).
function passed(t) {
  if (failedTests.has(t)) return false;
  if (typeof t.passed === "boolean") return t.passed;
  return wrappedTests.has(t) ? true : null;
}

function record(t, networks) {
  const folder = folderFor(t);
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  const lines = [];
  networks.forEach((network, index) => {
    const stem = networks.length === 1 ? "localclient" : `localclient-${index + 1}`;
    const title = t.fullName ?? t.name;
    lines.push(`localclient: events: ${network.writeEvents(path.join(folder, `${stem}.events.jsonl`))}`);
    lines.push(`localclient: chart:  ${network.writeChart(path.join(folder, `${stem}.svg`), { title })}`);
  });
  return lines;
}

async function finish(t) {
  const networks = networksOf.get(t) ?? [];
  const problems = [];
  for (const [index, network] of networks.entries()) {
    if (network.stopped) continue;
    try {
      await network.stop();
    } catch (error) {
      if (!(error instanceof RunError)) throw error;
      const name = networks.length === 1 ? "the network" : `network ${index + 1}`;
      problems.push(`${name} (${network.arguments.slice(1).join(" ")}): ${error.message}`);
    }
  }
  const keep = Boolean(process.env.LOCALCLIENT_KEEP);
  const failed = problems.length > 0 || passed(t) === false;
  if (failed || keep || passed(t) === null) {
    // Where node:test cannot say whether the test failed, every test's run is kept.
    for (const line of record(t, networks)) t.diagnostic(line);
  }
  if (problems.length) throw new RunError(problems);
}

/**
 * A network for this test: mixnet(t, {endpoints: 2, loss: 10, seed: 7}) takes startNetwork's
 * settings; every network a test makes is stopped and checked when it ends. A test that asks
 * for what the localclient at hand lacks (clock: "manual", net.control without --control,
 * net.connection(name) without connection names) is skipped, with the reason.
 */
export async function mixnet(t, settings = {}) {
  if (!networksOf.has(t)) {
    networksOf.set(t, []);
    t.after(() => finish(t));
  }
  const missing = (why) => {
    throw new SkipTest(`needs what the localclient lacks: ${why}`);
  };
  const network = await startNetwork({ missing, ...settings });
  networksOf.get(t).push(network);
  return network;
}

/**
 * Thrown where a test needs what the localclient at hand lacks: this kit's test() ends the
 * test as skipped, with the reason; under node:test's own test() it fails, with the reason.
 */
export class SkipTest extends Error {
  constructor(reason) {
    super(reason);
    this.name = "SkipTest";
  }
}

function wrap(fn) {
  if (typeof fn !== "function") return fn;
  return async function (t, ...rest) {
    wrappedTests.add(t);
    try {
      return await fn.call(this, t, ...rest);
    } catch (error) {
      if (error instanceof SkipTest) {
        t.skip(error.message);
        return undefined;
      }
      failedTests.add(t);
      throw error;
    }
  };
}

/**
 * node:test's test(name, [options], fn), with what the fixture needs from it: a SkipTest ends
 * the test as skipped, and a failure is known to the fixture on every Node (it writes the
 * events and the chart of failed tests only). Subtests made with t.test are node:test's own.
 */
export function test(name, options, fn) {
  if (typeof name === "function") return nodeTest(wrap(name));
  if (typeof options === "function") return nodeTest(name, wrap(options));
  return nodeTest(name, options, wrap(fn));
}
for (const kind of ["skip", "todo", "only"]) {
  test[kind] = (name, options, fn) => (typeof options === "function" ? nodeTest[kind](name, wrap(options)) : nodeTest[kind](name, options, wrap(fn)));
}
export { test as it };

/** servePage(t, dir): the page served for this test, closed when it ends. */
export async function servePage(t, dir) {
  const page = await serve(dir);
  t.after(() => page.close());
  return page;
}
