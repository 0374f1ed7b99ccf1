// What the kit's own tests share: the localclient they run, the stories, a stand-in program.
import { readFileSync, readdirSync, existsSync, writeFileSync, mkdtempSync, chmodSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findProgram, supports } from "../lib/index.js";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const tree = path.resolve(here, "../..");
export const storiesFolder = path.join(tree, "tests", "stories");

/** The localclient under test, or the reason there is none (the tests skip, saying it). */
export function program() {
  try {
    return { program: findProgram(), reason: null };
  } catch (error) {
    return { program: null, reason: `needs localclient (${error.message})` };
  }
}

/** Skips t unless the localclient at hand has option; true when it does. */
export function needs(t, option) {
  const { program: found, reason } = program();
  if (found === null) {
    t.skip(reason);
    return false;
  }
  if (!supports(option, found)) {
    t.skip(`${found} has no ${option}`);
    return false;
  }
  return true;
}

export const readEvents = (file) =>
  readFileSync(file, "utf8").split("\n").filter((line) => line.trim()).map((line) => JSON.parse(line));

/** The stories of tests/stories: [name, story, events]. */
export function stories() {
  if (!existsSync(storiesFolder)) return [];
  return readdirSync(storiesFolder)
    .filter((name) => name.endsWith(".json"))
    .sort()
    .map((name) => {
      const story = JSON.parse(readFileSync(path.join(storiesFolder, name), "utf8"));
      return [name.replace(/\.json$/, ""), story, readEvents(path.join(storiesFolder, story.events))];
    });
}

/**
 * A program that plays localclient's start and stop: it writes the events it is given and
 * exits with status on SIGTERM (--help: nothing, so the kit asks it for no option).
 */
export function fakeLocalclient(events, { status = 0, log = [] } = {}) {
  const folder = mkdtempSync(path.join(os.tmpdir(), "fake-localclient-"));
  const script = path.join(folder, "localclient");
  writeFileSync(script, `#!${process.execPath}
if (process.argv.includes("--help")) process.exit(0);
process.on("SIGTERM", () => { process.stderr.write(${JSON.stringify(log.map((l) => l + "\n").join(""))}); process.exit(${status}); });
process.stdout.write(${JSON.stringify(events.map((e) => JSON.stringify(e) + "\n").join(""))});
setInterval(() => {}, 1000);
`);
  chmodSync(script, 0o755);
  return script;
}
