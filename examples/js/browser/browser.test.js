// The web page of page/ in Chromium, against a two-endpoint network: its client sends a message
// with a SURB to endpoint 2 across a partition that heals, under the manual clock, and shows
// the reply that a party on endpoint 2 sends back.
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "localclient/browser";
import { mixnet, servePage, test } from "localclient/node-test";

test("a web page's client across a partition that heals", async (t) => {
  const page = await servePage(t, fileURLToPath(new URL("page", import.meta.url)));
  const net = await mixnet(t, { endpoints: 2, clock: "manual", latency: "fixed:250", page });
  const b = await net.connect(2);
  await net.control.setLink(1, 2, { down: true });

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const query = new URLSearchParams({ url: net.endpoint(1).url, to: net.endpoint(2).address.toString("hex"), name: "alice" });
  const tab = await browser.open(`${page.url}?${query}`);
  await browser.text(tab, "#status", { wanted: "connected" });
  // The page cannot read its opening's answer; its connection's name tells the test which it is.
  const alice = await net.connection("alice");

  await tab.click("#send");
  const cut = await net.waitFor("send", { conn: alice.conn });
  assert.equal((await net.waitFor("lost", { message: cut.message })).reason, "the link is down");

  await net.control.clearLink(1, 2);
  await tab.click("#send");
  const healed = await net.waitForNth("send", 2, { conn: alice.conn });
  assert.deepEqual(await net.control.advance(250), [healed.message]);
  const got = await b.receive();
  assert.equal(got.data.toString(), "hello from the page (2)");
  await b.reply(got.surb, "thanks, page");
  assert.deepEqual(await net.control.advance(250), [healed.message + "r"]);

  assert.equal(await browser.text(tab, "#reply", { wanted: "thanks" }), "reply: thanks, page");
  await tab.close();
  await net.waitFor("closed", { conn: alice.conn });
});
