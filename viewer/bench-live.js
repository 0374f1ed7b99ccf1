// How the live page keeps up: a stand-in control server streams a run at a rate (default
// 10,000 messages a second, each a send and a delivery, for 10 s) to the page in Chromium;
// how far behind the page fell, and how long after the end it had drawn everything.
//   node bench-live.js [MESSAGES_PER_SECOND] [SECONDS]
import { openBrowser } from "./test/browser.js";
import { fakeNetwork } from "./test/fake-network.js";

const rate = Number(process.argv[2] ?? 10000);
const seconds = Number(process.argv[3] ?? 10);
const address = "0".repeat(192);
const browser = await openBrowser();
const fake = await fakeNetwork();
try {
  fake.push({ event: "listening", endpoint: 1, url: "ws://127.0.0.1:1", address }, { event: "listening", endpoint: 2, url: "ws://127.0.0.1:2", address },
    { event: "ready", endpoints: 2 }, { event: "open", conn: 1, endpoint: 1, peer: null }, { event: "open", conn: 2, endpoint: 2, peer: null });
  await browser.page.goto(fake.url + "/");
  await browser.page.waitForSelector("#hold");
  await browser.page.evaluate(() => {
    window.worst = 0;
    setInterval(() => {
      const m = /drawing: (\d+) behind/.exec(document.querySelector("#live-status").textContent);
      window.worst = Math.max(window.worst, m ? Number(m[1]) : 0);
    }, 50);
  });
  let k = 0;
  const started = Date.now();
  while (Date.now() - started < seconds * 1000) {
    const due = Math.floor(((Date.now() - started) / 1000) * rate);
    const batch = [];
    while (k < due) {
      k++;
      batch.push({ event: "send", conn: 1, message: `1.1.${k}`, to: 2, surb: false, bytes: 1024 },
        { event: "delivered", message: `1.1.${k}`, conn: 2, delay_ms: 1 });
    }
    fake.push(...batch);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const ended = Date.now();
  const total = fake.events.length;
  await browser.page.waitForFunction((n) => document.querySelector("#live-status").textContent.startsWith(`${n} events, all drawn`), total, { timeout: 300000 });
  const worst = await browser.page.evaluate(() => window.worst);
  const layout = await browser.page.evaluate(() => window.localclientViewer.state.lastLayoutMs);
  console.log(`${k} messages (${total} events) at ${rate} a second for ${seconds} s: at most ${worst} events behind, all drawn ${Date.now() - ended} ms after the last; the last layout took ${layout.toFixed(0)} ms`);
} finally {
  await fake.close();
  await browser.close();
}
