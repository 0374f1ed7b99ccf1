import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import test from "node:test";
import { checkRun, onItsWayAtStop, schemaErrors, startNetwork, RunError } from "../lib/index.js";
import { compileSchema } from "../tools/compile-schema.js";
import { fakeLocalclient, here, readEvents, storiesFolder, tree } from "./helpers.js";

const recorded = () => readEvents(path.join(storiesFolder, "a-good-run.events.jsonl"));

test("the package's schema is the manual's, and its validator is what Ajv compiles of it", (t) => {
  const manual = path.join(tree, "docs", "events.schema.json");
  if (!existsSync(manual)) return t.skip("not in the source tree: no docs/events.schema.json");
  assert.equal(readFileSync(path.join(here, "..", "events.schema.json"), "utf8"), readFileSync(manual, "utf8"),
    "js/events.schema.json differs from docs/events.schema.json: copy it, then npm run schema");
  assert.equal(readFileSync(path.join(here, "..", "lib", "events-validator.js"), "utf8"), compileSchema(),
    "lib/events-validator.js is not what events.schema.json compiles to: npm run schema");
});

const edit = (kind, fields) => (events) => {
  Object.assign(events.find((e) => e.event === kind), fields);
  return events;
};
const without = (kind, fields) => (events) =>
  events.filter((e) => !(e.event === kind && Object.entries(fields).every(([k, v]) => e[k] === v)));
const twice = (kind, fields) => (events) => {
  const at = events.findIndex((e) => e.event === kind && Object.entries(fields).every(([k, v]) => e[k] === v));
  return [...events.slice(0, at + 1), { ...events[at] }, ...events.slice(at + 1)];
};

const BROKEN = [
  ["a field its kind lacks", edit("send", { colour: "red" }), "event 10 breaks the schema: the event has a field 'colour' that its kind does not have"],
  ["a message id of another form", edit("send", { message: "1.1" }), `event 10 breaks the schema: 'message' is "1.1", not matching`],
  ["an unknown kind", edit("send", { event: "sent" }), `event 10 breaks the schema: 'event' is "sent", not one of`],
  ["a wrong type", edit("open", { conn: "1" }), `event 7 breaks the schema: 'conn' is "1", not of type integer`],
  ["a missing field", edit("closed", { reason: undefined }), "event 44 breaks the schema: the event has no reason"],
  ["t going back", edit("delivered", { t: 0.005 }), "t goes back from 0.012412 to 0.005 at event 17"],
  ["an open never closed", without("closed", { conn: 3 }), "conn 3 has 0 closed events, not one"],
  ["a connection closed twice", twice("closed", { conn: 2 }), "conn 2 has 2 closed events, not one"],
  ["a close without an open", without("open", { conn: 3 }), "conn 3 is closed without an open"],
  ["a connection opened twice", twice("open", { conn: 1 }), "conn 1 is opened 2 times"],
  ["a send that never ends", without("dropped", { message: "1.1.7" }), "1.1.7 never ends"],
  ["a reply that never ends", without("lost", { message: "1.1.4r" }), "1.1.4r never ends"],
  ["a message sent twice", twice("send", { message: "1.1.9" }), "1.1.9 is sent twice"],
  ["a copy delivered twice", twice("delivered", { message: "1.1.5", conn: 3 }), "1.1.5 is delivered 2 times to conn 3"],
  ["an ending without a send", without("send", { message: "1.1.9" }), "1.1.9 ends (delivered) but was never sent"],
];

test("a good run breaks nothing", () => assert.deepEqual(checkRun(recorded()), []));

for (const [name, change, problem] of BROKEN) {
  test(`each broken invariant is named: ${name}`, () => {
    const problems = checkRun(change(recorded()));
    assert.ok(problems.some((p) => p.startsWith(problem)), problems.join("\n"));
  });
}

test("dropped events and a bad exit are named", () => {
  const log = ["localclient: 12 events dropped (the events output was not taking them)"];
  assert.deepEqual(checkRun(recorded(), log, 1), [`events were dropped: ${log[0]}`, "localclient exited with status 1"]);
  assert.deepEqual(checkRun(recorded(), [], null), ["localclient did not stop on SIGTERM and was killed"]);
});

test("dropped events are said as the cause of what they leave unended, first", async () => {
  const events = recorded().filter((e) => e.event !== "dropped");
  const log = ["localclient: 3 events dropped (the events output was not taking them)"];
  const network = await startNetwork({ endpoints: 3, program: fakeLocalclient(events.filter((e) => e.event !== "control"), { log }) });
  await assert.rejects(network.stop(), (error) => {
    assert.deepEqual(error.problems, [`events were dropped: raise --events-queue (${log[0]})`, "1.1.7 never ends (no error, delivered, lost, dropped or pending)"]);
    assert.equal(error.causes, 1);
    return true;
  });
  assert.deepEqual(onItsWayAtStop([{ t: 1, event: "pending", message: "1.1.4", due_in_ms: 812 }]), ["1.1.4 was still on its way at stop (due in 812 ms)"]);
});

test("what is not an event at all is named, not thrown", () => {
  for (const value of [5, null, [], "open"]) assert.match(schemaErrors(value).join(), /not of type object/);
});

test("stop() rejects with a RunError naming each broken invariant, once", async () => {
  const broken = without("closed", { conn: 3 })(recorded());
  const network = await startNetwork({ endpoints: 3, program: fakeLocalclient(broken, { status: 3 }) });
  await assert.rejects(network.stop(), (error) => {
    assert.ok(error instanceof RunError);
    assert.deepEqual(error.problems, ["conn 3 has 0 closed events, not one", "localclient exited with status 3"]);
    assert.match(error.message, /^the run broke its invariants:\n {2}- conn 3 has 0 closed events/);
    return true;
  });
  assert.equal((await network.stop()).length, broken.length); // once stopped, the events without a second check
});
