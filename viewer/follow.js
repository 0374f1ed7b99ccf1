// The run's page kept open in headless Chromium, following each localclient that with-page.sh
// starts: it watches PORT_FILE for the control port of the next one and opens its page there
// at once. For measuring what a page that follows a run costs the relay (see README.md).
//   node follow.js PORT_FILE
import { readFileSync } from "node:fs";
import { openBrowser } from "./test/browser.js";

const portFile = process.argv[2];
if (!portFile) {
  console.error("usage: node follow.js PORT_FILE");
  process.exit(2);
}
const browser = await openBrowser();
let port = "";
let stopping = false;
process.on("SIGTERM", () => (stopping = true));
process.on("SIGINT", () => (stopping = true));
const report = async () => {
  try {
    const status = await browser.page.evaluate(() => document.querySelector("#live-status")?.textContent ?? "");
    if (status) console.log(`page of port ${port}: ${status}`);
  } catch {
    // between two pages
  }
};
while (!stopping) {
  let next = "";
  try {
    next = readFileSync(portFile, "utf8").trim();
  } catch {
    // not yet written
  }
  if (next && next !== port) {
    await report();
    port = next;
    // The server may still be starting: tried until its page is there.
    for (let tries = 0; tries < 400 && !stopping; tries++) {
      try {
        await browser.page.goto(`http://127.0.0.1:${port}/`, { timeout: 5000 });
        break;
      } catch {
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
    }
  }
  await new Promise((resolve) => setTimeout(resolve, 5));
}
await report();
await browser.close();
