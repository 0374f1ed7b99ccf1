// Debian's Chromium, headless, driven by playwright-core (never a browser of its own), and the
// run's page made as the kit makes it (python3 -m localclient.chart).
import { execFileSync } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const repository = fileURLToPath(new URL("../..", import.meta.url));

/** The chromium to drive: $CHROMIUM, else the first chromium on PATH. */
export function findChromium() {
  const candidates = process.env.CHROMIUM ? [process.env.CHROMIUM]
    : (process.env.PATH ?? "").split(delimiter).flatMap((dir) => ["chromium", "chromium-browser"].map((name) => join(dir, name)));
  for (const path of candidates) {
    try {
      accessSync(path, constants.X_OK);
      return path;
    } catch {
      // not there
    }
  }
  return null;
}

/** Where screenshots go: $VIEWER_OUT, else out/viewer in the source tree. */
export const output = process.env.VIEWER_OUT ?? join(repository, "out", "viewer");

/** A browser page in a fresh profile; close() ends the browser and removes the profile. */
export async function openBrowser() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error("no chromium on PATH (scripts/setup installs Debian's; or set CHROMIUM)");
  const profile = mkdtempSync(join(tmpdir(), "viewer-chromium-"));
  const root = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: !root,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", ...(root ? ["--no-sandbox"] : [])],
    viewport: { width: 1400, height: 900 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  return {
    context, page, errors,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The run's page, as the kit writes it, in a file: its path. */
export function reportFile(name, events, { calls = [], title = name, clock = null } = {}) {
  const folder = join(output, "reports");
  mkdirSync(folder, { recursive: true });
  const events_path = join(folder, `${name}.events.json`);
  const page_path = join(folder, `${name}.html`);
  writeFileSync(events_path, JSON.stringify({ events, calls, title, clock }));
  const script = [
    "import json, sys",
    "from localclient import chart",
    "run = json.load(open(sys.argv[1], encoding='utf-8'))",
    "text = chart.page(run['events'], title=run['title'], calls=[tuple(c) for c in run['calls']], clock=run['clock'])",
    "open(sys.argv[2], 'w', encoding='utf-8').write(text)",
  ].join("\n");
  execFileSync(python(), ["-c", script, events_path, page_path], {
    env: { ...process.env, PYTHONPATH: join(repository, "python") + (process.env.PYTHONPATH ? delimiter + process.env.PYTHONPATH : "") },
    stdio: ["ignore", "inherit", "inherit"],
  });
  return page_path;
}

/** The Python that has the kit's dependencies: $PYTHON, else Debian's, else python3 on PATH. */
function python() {
  if (process.env.PYTHON) return process.env.PYTHON;
  try {
    accessSync("/usr/bin/python3", constants.X_OK);
    return "/usr/bin/python3";
  } catch {
    return "python3";
  }
}

export function screenshotPath(name) {
  mkdirSync(join(output, "screenshots"), { recursive: true });
  return join(output, "screenshots", `${name}.png`);
}
