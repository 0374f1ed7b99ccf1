// The recorded runs of tests/stories: the Python kit's tests run the same ones.
import assert from "node:assert/strict";
import test from "node:test";
import { checkRun, describeMessage, explainNothingFor, startNetwork, RunError } from "../lib/index.js";
import { fakeLocalclient, stories } from "./helpers.js";

const all = stories();

test("there are stories", (t) => {
  if (!all.length) return t.skip("not in the source tree: no tests/stories");
  return undefined;
});

for (const [name, story, events] of all) {
  test(`${name}: breaks what it says`, () => {
    const problems = checkRun(events, story.log, story.exit_status);
    assert.equal(problems.length, story.breaks.length, problems.join("\n"));
    problems.forEach((problem, index) => assert.ok(problem.startsWith(story.breaks[index]), `${problem}\n  does not start with\n${story.breaks[index]}`));
  });

  test(`${name}: its messages are explained as it says`, async () => {
    for (const [message, text] of Object.entries(story.describe)) assert.equal(await describeMessage(events, message), text);
    for (const { conn, received, says } of story.nothing_for) assert.equal(await explainNothingFor(events, conn, received), says);
  });

  test(`${name}: played back, the network says the same`, async () => {
    const played = events.filter((e) => e.event !== "control");
    const endpoints = played.filter((e) => e.event === "listening").length;
    const network = await startNetwork({ endpoints, program: fakeLocalclient(played, { status: story.exit_status, log: story.log }) });
    await network.waitFor(played[played.length - 1].event, { t: played[played.length - 1].t });
    for (const [message, text] of Object.entries(story.describe)) assert.equal(await network.describe(message), text);
    for (const { conn, received, says } of story.nothing_for) assert.equal(await network.explainNothingFor(conn, received), says);
    if (story.breaks.length) await assert.rejects(network.stop(), RunError);
    else assert.equal((await network.stop()).length, played.length);
  });
}
