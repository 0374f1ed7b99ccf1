// The live page: the events as they come, the network's state, every action a control call.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshotPath } from "./browser.js";
import { fakeNetwork } from "./fake-network.js";

let browser;
before(async () => {
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
});

const address = "0".repeat(192);
const startup = [
  { event: "listening", endpoint: 1, url: "ws://127.0.0.1:40001", address },
  { event: "listening", endpoint: 2, url: "ws://127.0.0.1:40002", address },
  { event: "control", url: "http://127.0.0.1:1" },
  { event: "ready", endpoints: 2 },
  { event: "open", conn: 1, endpoint: 1, peer: null },
  { event: "open", conn: 2, endpoint: 2, peer: null },
];

test("the live page draws the events as they come and makes each action a control call", async () => {
  const fake = await fakeNetwork();
  try {
    fake.push(...startup, { event: "send", conn: 1, message: "1.1.1", to: 2, surb: false, bytes: 5 });
    const { page } = browser;
    await page.goto(fake.url + "/");
    await page.waitForSelector("line.inflight[data-message='1.1.1']", { timeout: 30000 });
    // Opened late, the page still has the whole run; what comes next is drawn as it comes.
    fake.push({ event: "delivered", message: "1.1.1", conn: 2, delay_ms: 10, clock_ms: 10 });
    await page.waitForSelector("line.delivery[data-message='1.1.1'][data-conn='2']", { timeout: 30000 });
    await page.waitForSelector("#hold", { timeout: 30000 });
    await page.click("#hold");
    await page.waitForSelector("#release", { timeout: 30000 });
    fake.state.deliveries = [{ message: "1.1.2", from: 1, to: 2, due_in_ms: 5, held: true }];
    fake.push({ event: "send", conn: 1, message: "1.1.2", to: 2, surb: false, bytes: 5 });
    await page.waitForSelector("tr[data-message='1.1.2'] button.deliver", { timeout: 30000 });
    await page.click("tr[data-message='1.1.2'] button.deliver");
    await page.click("#release");
    await page.selectOption("#link-from", "1");
    await page.selectOption("#link-to", "2");
    await page.click("#link-down");
    await page.fill("#link-latency", "fixed:250");
    await page.click("#link-set");
    await page.click("[data-endpoint='2'] button.updown");
    await page.fill("#advance-ms", "250");
    await page.click("#advance");
    await page.fill("[data-endpoint-faults='1']", "fragment:3 ping:50");
    await page.click("[data-endpoint='1'] button:text('set')");
    const expected = [
      ["POST", "/deliveries/hold", null],
      ["POST", "/deliveries/1.1.2/deliver", null],
      ["POST", "/deliveries/release", null],
      ["PUT", "/links/1/2", { down: true }],
      ["PUT", "/links/1/2", { latency: "fixed:250" }],
      ["POST", "/endpoints/2/down", null],
      ["POST", "/clock/advance", { ms: 250 }],
      ["PUT", "/endpoints/1/faults", { faults: ["fragment:3", "ping:50"] }],
    ];
    const deadline = Date.now() + 30000;
    while (fake.calls.length < expected.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(fake.calls.map((c) => [c.method, c.path, c.body]), expected);
    // A body goes as JSON, and every call from the page's own origin.
    for (const c of fake.calls) {
      assert.equal(c.type, c.body === null ? null : "application/json");
      assert.ok(c.origin === null || c.origin === fake.url, c.origin);
    }
    // The hold and the release are events, drawn as marks; the advance the page made, too.
    await page.waitForFunction(() => [...document.querySelectorAll("text.label-mark")].map((t) => t.textContent).join("|")
      .includes('deliveries held|deliveries released|POST /clock/advance {"ms":250}'), null, { timeout: 30000 });
    assert.match(await page.textContent("#live-status"), /^\d+ events, all drawn$/);
    await page.screenshot({ path: screenshotPath("live-fake") });
    assert.deepEqual(browser.errors, []);
  } finally {
    await fake.close();
  }
});

test("live, a burst of 30,000 events: the page says it is behind, then draws the end of the run", async () => {
  const fake = await fakeNetwork();
  try {
    fake.push(...startup);
    const { page } = browser;
    await page.goto(fake.url + "/");
    await page.waitForSelector("#hold", { timeout: 30000 });
    let k = 0;
    const burst = [];
    while (burst.length < 30000) {
      k++;
      burst.push({ event: "send", conn: 1, message: `1.1.${k}`, to: 2, surb: false, bytes: k },
        { event: "delivered", message: `1.1.${k}`, conn: 2, delay_ms: 1 });
    }
    await page.evaluate(() => {
      window.statusTexts = [];
      new MutationObserver(() => window.statusTexts.push(document.querySelector("#live-status").textContent))
        .observe(document.querySelector("#live-status"), { childList: true, characterData: true, subtree: true });
    });
    fake.push(...burst);
    const total = fake.events.length;
    await page.waitForFunction((n) => document.querySelector("#live-status").textContent.startsWith(`${n} events, all drawn`), total, { timeout: 120000 });
    const said = await page.evaluate(() => window.statusTexts);
    assert.ok(said.some((text) => /^\d+ events, drawing: \d+ behind/.test(text)), said.slice(0, 5).join(" | "));
    const summary = await page.textContent("#summary");
    assert.match(summary, new RegExp(`^${total} events, \\d+ deliveries drawn, .*; following the end: the first \\d+ events are not drawn`));
    // Following the end: the last delivery is on screen.
    await page.waitForSelector(`line.delivery[data-message="1.1.${k}"]`, { timeout: 30000 });
    await page.screenshot({ path: screenshotPath("live-fake-burst") });
    assert.deepEqual(browser.errors, []);
  } finally {
    await fake.close();
  }
});
