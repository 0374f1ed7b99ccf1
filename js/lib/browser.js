// Web pages run in a real browser: Debian's Chromium (or any Chromium at hand), headless, driven
// through playwright-core with the system's executable; nothing is ever downloaded.
import { accessSync, constants, mkdtempSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";

const NAMES = ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"];

/** The Chromium to run: executablePath, else $CHROMIUM, else chromium (or a like name) on PATH. */
export function findChromium(executablePath = undefined) {
  const chosen = executablePath || process.env.CHROMIUM;
  const candidates = chosen ? [chosen] : NAMES;
  for (const name of candidates) {
    const folders = name.includes("/") ? [""] : (process.env.PATH ?? "").split(path.delimiter);
    for (const folder of folders) {
      const file = folder ? path.join(folder, name) : name;
      try {
        accessSync(file, constants.X_OK);
        if (statSync(file).isFile()) return path.resolve(file);
      } catch {
        // not here
      }
    }
  }
  throw new Error(chosen ? `no Chromium at ${chosen}` : `no Chromium: install Debian's chromium, or set CHROMIUM (looked for ${NAMES.join(", ")} on PATH)`);
}

/** Chromium's arguments for a test run: headless, no network of its own, a fresh profile. */
export function chromiumArguments(profile) {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  // Chromium's sandbox needs a user namespace that root is refused; as root, without it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return args;
}

async function playwright() {
  try {
    return await import("playwright-core");
  } catch (error) {
    throw new Error(`the browser helper needs playwright-core (npm install --save-dev playwright-core): ${error.message}`);
  }
}

/**
 * A headless Chromium: {open(url) → a page, text(page, selector), close()}. The page is
 * playwright-core's Page; every console message and page error is kept in browser.console.
 */
export async function launchBrowser({ executablePath, args = [], timeout = 30_000 } = {}) {
  const executable = findChromium(executablePath);
  const { chromium } = await playwright();
  const profile = mkdtempSync(path.join(os.tmpdir(), "localclient-chromium-"));
  let context;
  try {
    // A persistent context is the only kind that takes a --user-data-dir of our own.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: executable,
      headless: true,
      // The sandbox stays on but for root, whom Chromium refuses it (--no-sandbox then).
      chromiumSandbox: process.getuid?.() !== 0,
      args: [...chromiumArguments(profile).filter((a) => !a.startsWith("--user-data-dir") && a !== "--headless"), ...args],
      timeout,
    });
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw new Error(`Chromium (${executable}) did not start: ${error.message.split("\n")[0]}`);
  }
  const console = [];
  const browser = {
    executable,
    console,
    context,
    /** Opens url in a new page; resolves once it has loaded. */
    async open(url) {
      const page = await context.newPage();
      page.on("console", (message) => console.push(`${message.type()}: ${message.text()}`));
      page.on("pageerror", (error) => console.push(`page error: ${error.message}`));
      await page.goto(url, { timeout });
      return page;
    },
    /** The text of the element selector names, once it has text matching wanted (a RegExp or a string it contains). */
    async text(page, selector, { wanted = /\S/, timeout: ms = 10_000 } = {}) {
      const locator = page.locator(selector);
      const matches = (text) => (typeof wanted === "string" ? text.includes(wanted) : wanted.test(text));
      const deadline = Date.now() + ms;
      for (;;) {
        const text = (await locator.count()) ? await locator.first().innerText() : "";
        if (matches(text)) return text;
        if (Date.now() > deadline) {
          throw new Error(`${selector} did not show ${wanted} within ${ms / 1000} s: it shows ${JSON.stringify(text)}` +
            (console.length ? `; the page's console: ${console.join(" | ")}` : ""));
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
  return browser;
}
