// The live page against localclient itself: served by its control server, the run drawn as it
// goes, and the page's actions made through the control API, as its events say.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshotPath } from "./browser.js";
import { clientsInPage, findLocalclient, startLocalclient, until } from "./localclient.js";

const program = findLocalclient();
const skip = program ? false : "needs localclient (LOCALCLIENT, or a build in build/)";
let browser;
let network;

before(async () => {
  if (skip) return;
  network = await startLocalclient(program, ["--endpoints", "2", "--latency", "fixed:30", "--allow-origin", "*"]);
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await network?.stop();
});

const delivered = (events, id) => events.filter((e) => e.event === "delivered" && e.message === id);

test("the live page: one arrow per delivery with its id; hold and release; a link down and the next message lost", { skip }, async () => {
  const { page } = browser;
  await page.goto(network.control + "/");
  await page.waitForSelector("#hold", { timeout: 30000 });
  // Two parties, A on endpoint 1 and B on endpoint 2, as clients in another tab (the page
  // itself may connect to nothing but its own server).
  const state = await (await fetch(network.control + "/network")).json();
  const [one, two] = state.endpoints;
  const parties = await browser.context.newPage();
  await parties.evaluate(clientsInPage);
  await parties.evaluate(async ([a, b]) => {
    window.a = await window.openClient(a);
    window.b = await window.openClient(b);
  }, [one.url, two.url]);
  const send = (text) => parties.evaluate(([address, t]) => window.sendTo(window.a, address, t), [two.address, text]);
  await page.bringToFront();

  for (const text of ["one", "two", "three"]) await send(text);
  await until(() => ["1.1.1", "1.1.2", "1.1.3"].every((id) => delivered(network.events(), id).length === 1), "three deliveries");
  await page.waitForFunction(() => document.querySelectorAll("line.delivery").length === 3, null, { timeout: 30000 });
  const arrows = await page.$$eval("line.delivery", (lines) => lines.map((l) => `${l.dataset.message}>${l.dataset.conn}`).sort());
  const expected = network.events().filter((e) => e.event === "delivered").map((e) => `${e.message}>${e.conn}`).sort();
  assert.deepEqual(arrows, expected);
  for (const id of ["1.1.1", "1.1.2", "1.1.3"]) {
    assert.ok(await page.$(`text.label-delivered[data-message="${id}"]`), `no label for ${id}`);
  }
  await page.screenshot({ path: screenshotPath("live-deliveries") });

  // Held from the page: the next message waits, listed with its due time, until released.
  await page.click("#hold");
  await until(() => network.events().some((e) => e.event === "deliveries" && e.held === true), "the deliveries event, held");
  await send("four");
  await page.waitForSelector('tr[data-message="1.1.4"]', { timeout: 30000 });
  assert.match(await page.textContent('tr[data-message="1.1.4"]'), /held/);
  await page.screenshot({ path: screenshotPath("live-held") });
  await page.click("#release");
  await until(() => network.events().some((e) => e.event === "deliveries" && e.held === false), "the deliveries event, released");
  await until(() => delivered(network.events(), "1.1.4").length === 1, "1.1.4 delivered after the release");
  await page.waitForSelector('line.delivery.held[data-message="1.1.4"]', { timeout: 30000 });

  // The link from endpoint 1 to 2 taken down from the page: the next message is lost so.
  await page.selectOption("#link-from", "1");
  await page.selectOption("#link-to", "2");
  await page.click("#link-down");
  await until(() => network.events().some((e) => e.event === "link" && e.from === 1 && e.to === 2 && e.down === true), "the link event");
  await send("five");
  await until(() => network.events().some((e) => e.event === "lost" && e.message === "1.1.5"), "1.1.5 lost");
  const lost = network.events().find((e) => e.event === "lost" && e.message === "1.1.5");
  assert.equal(lost.reason, "the link is down");
  await page.waitForSelector('line.lost[data-message="1.1.5"]', { timeout: 30000 });
  assert.equal(await page.textContent('text.label-lost[data-message="1.1.5"]'), "1.1.5 lost: the link is down");
  const marks = await page.$$eval("text.label-mark", (t) => t.map((e) => e.textContent));
  assert.deepEqual(marks, ["deliveries held", "deliveries released", "link 1→2: down"]);
  await page.screenshot({ path: screenshotPath("live-link-down") });
  assert.deepEqual(browser.errors, []);
});

test("a page of another origin cannot read the events or steer the network", { skip }, async () => {
  const { page } = browser;
  // A page of another origin (the browser sends its own Origin): its stream and its calls refused.
  await page.goto("about:blank");
  const control = network.control;
  const changes = network.events().filter((e) => e.event === "deliveries").length;
  const answers = await page.evaluate(async (url) => {
    const hold = await fetch(url + "/deliveries/hold", { method: "POST" }).then((r) => r.status, (e) => `failed: ${e.message}`);
    const stream = await new Promise((resolve) => {
      const source = new EventSource(url + "/events");
      source.onopen = () => resolve("open");
      source.onerror = () => {
        source.close();
        resolve("refused");
      };
    });
    return { hold, stream };
  }, control);
  assert.equal(answers.stream, "refused");
  assert.notEqual(answers.hold, 200);
  assert.equal(network.events().filter((e) => e.event === "deliveries").length, changes);
});
