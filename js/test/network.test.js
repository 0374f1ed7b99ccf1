// The kit against the localclient at hand ($LOCALCLIENT, else PATH); skipped without one.
import assert from "node:assert/strict";
import test from "node:test";
import { ControlError, LocalclientError, NotReceived, ProtocolError, RunError, StartError, startNetwork } from "../lib/index.js";
import { needs, program } from "./helpers.js";

const { reason } = program();
const live = { skip: reason ?? false };

test("a localclient that cannot start says so in its own words", live, async () => {
  await assert.rejects(startNetwork({ loss: 101 }), (error) => {
    assert.ok(error instanceof StartError);
    assert.match(error.message, /^localclient: invalid value for --loss: 101/);
    return true;
  });
  await assert.rejects(startNetwork({ program: "/nonexistent/localclient" }), /no localclient program at \/nonexistent\/localclient/);
  await assert.rejects(startNetwork({ endpoints: 0 }), /endpoints is a whole number from 1, not 0/);
});

test("two parties, a SURB reply, and the ids the kit knows before the events do", live, async () => {
  const net = await startNetwork({ endpoints: 2 });
  try {
    const [a, b] = [await net.connect(1), await net.connect(2)];
    assert.deepEqual([a.conn, a.idPrefix, b.conn, b.idPrefix], [1, "1.1", 2, "2.1"]);
    assert.deepEqual(await b.address(), net.endpoint(2).address);
    const sent = await a.send(net.endpoint(2), "hello, B", { surb: true });
    const got = await b.receive();
    assert.deepEqual([got.data.toString(), got.message, got.surb?.length], ["hello, B", sent, 32]);
    assert.equal(await b.reply(got.surb, "thanks, A"), sent + "r");
    assert.equal((await a.receive()).message, "1.1.1r");
    assert.equal(await b.reply(Buffer.alloc(32), "through no SURB"), null);
    assert.throws(() => net.endpoint(3), /no endpoint 3: the network has 2/);
  } finally {
    await net.stop();
  }
});

test("error responses are thrown with the id of the send they answer", live, async () => {
  const net = await startNetwork({ endpoints: 1 });
  const a = await net.connect(1);
  await a.send(Buffer.alloc(96, 9), "nobody");
  await assert.rejects(a.receive({ timeout: 5_000 }), (error) =>
    error instanceof ProtocolError && error.text === "unknown recipient address" && error.messageId === "1.1.1");
  await a.sendRaw(Buffer.from([7]));
  await assert.rejects(a.address(), (error) => error instanceof ProtocolError && error.text === "unknown request tag" && error.messageId === null);
  await a.sendRaw(Buffer.from([2]), { text: true }); // a request in a text frame is a request too
  assert.equal((await a.address()).length, 96);
  await net.stop();
});

test("a receive that times out says what became of what could have come", live, async (t) => {
  if (!needs(t, "--control")) return;
  const net = await startNetwork({ endpoints: 2, latency: "fixed:60000" });
  const [a, b] = [await net.connect(1), await net.connect(2)];
  await assert.rejects(b.receive({ timeout: 100 }), { message: "nothing arrived on conn 2 within 0.1 s: nothing was sent to conn 2" });
  const late = await a.send(net.endpoint(2), "in a minute");
  await net.waitFor("send", { message: late });
  await assert.rejects(b.receive({ timeout: 100 }), (error) => error instanceof NotReceived &&
    /^nothing arrived on conn 2 within 0\.1 s: 1\.1\.1 is due in \d+ ms$/.test(error.message));
  await net.control.hold();
  await net.control.setModel({ latency: "fixed:0" });
  const kept = await a.send(net.endpoint(2), "held as it comes due");
  await net.waitFor("send", { message: kept });
  await assert.rejects(b.receive({ timeout: 100 }), (error) =>
    /: 1\.1\.1 is due in \d+ ms; 1\.1\.2 is held \(deliveries are held: release or deliver it\)$/.test(error.message));
  await net.control.deliver(late);
  assert.equal((await b.receive()).message, late);
  await net.control.release();
  assert.equal((await b.receive()).message, kept);
  assert.equal(await net.describe(late), "1.1.1 was delivered to conn 2");
  await assert.rejects(net.waitFor("lost", { message: late }, { timeout: 50 }), { message: "no lost event with message='1.1.1' within 0.05 s: 1.1.1 was delivered to conn 2" });
  await net.stop();
});

test("the fates of a lossy network are pinned by its seed", live, async () => {
  const net = await startNetwork({ endpoints: 2, loss: 30, seed: 7 });
  const [a, b] = [await net.connect(1), await net.connect(2)];
  const sent = [];
  for (let n = 0; n < 10; n++) sent.push(await a.send(net.endpoint(2), `message ${n}`));
  const fates = await Promise.all(sent.map((m) => net.fate(m)));
  assert.deepEqual(sent.filter((_, i) => fates[i] === "lost"), ["1.1.2", "1.1.3", "1.1.7"]);
  const got = [];
  for (let n = 0; n < 7; n++) got.push((await b.receive()).message);
  assert.deepEqual(got.sort(), sent.filter((_, i) => fates[i] === "delivered").sort());
  await assert.rejects(b.receive({ timeout: 50 }), /: 1\.1\.2 was lost; 1\.1\.3 was lost; 1\.1\.7 was lost$/);
  await net.stop();
});

test("the control API: links, the manual clock, refusals with their status", live, async (t) => {
  if (!needs(t, "--clock")) return;
  const net = await startNetwork({ endpoints: 2, clock: "manual", latency: "fixed:3600000" });
  const [a, b] = [await net.connect(1), await net.connect(2)];
  const sent = await a.send(net.endpoint(2), "in an hour");
  await net.waitFor("send", { message: sent });
  assert.deepEqual(await net.control.advance(3_599_999), []);
  assert.deepEqual(await net.control.advance(1), [sent]);
  assert.equal((await b.receive()).message, sent);
  await net.control.setLink(1, 2, { down: true });
  const cut = await a.send(net.endpoint(2), "cut");
  assert.equal((await net.waitFor("lost", { message: cut })).reason, "the link is down");
  await net.control.clearLink(1, 2);
  assert.equal((await net.control.setModel({ loss: 0, latency: "fixed:0" })).latency, "fixed:0");
  assert.equal(await net.control.quiet({ timeoutMs: 5_000 }), true);
  await net.control.endpointDown(2);
  await assert.rejects(net.control.endpointDown(2), (error) => error instanceof ControlError && error.status === 409 && error.text === "endpoint 2 is already down");
  await net.control.endpointUp(2);
  await net.waitFor("closed", { conn: b.conn });
  assert.ok(b.closed);
  await assert.rejects(net.control.close(99), (error) => error instanceof ControlError && error.status === 404);
  await net.control.setFaults(["response:error:served"], { endpoint: 1 });
  const c = await net.connect(1);
  await assert.rejects(c.address(), (error) => error instanceof ProtocolError && error.text === "served");
  assert.deepEqual((await net.control.clearFaults({ endpoint: 1 })).faults, []);
  await net.control.reset(c.conn);
  assert.match((await net.waitFor("closed", { conn: c.conn })).reason, /reset by the control API/);
  assert.deepEqual(net.controlCalls.map(([, call]) => call.split(" ").slice(0, 2).join(" ")).slice(0, 2), ["POST /clock/advance", "POST /clock/advance"]);
  await net.stop();
});

test("a client's settings: pings, paused reads, an abort", live, async () => {
  const net = await startNetwork({ endpoints: 1 });
  const a = await net.connect(1, { pingInterval: 20 });
  await new Promise((resolve) => {
    const check = setInterval(() => a.pongs >= 2 && (clearInterval(check), resolve()), 10);
  });
  a.pauseReading();
  const sent = await a.send(net.endpoint(1), "to myself");
  await net.waitFor("delivered", { message: sent });
  await assert.rejects(a.receive({ timeout: 100 }), NotReceived);
  a.resumeReading();
  assert.equal((await a.receive()).message, sent);
  await a.abort();
  assert.match((await net.waitFor("closed", { conn: a.conn })).reason, /./);
  await assert.rejects(a.send(net.endpoint(1), "after the end"), LocalclientError);
  await net.stop();
});

test("a connection named in its opening is found by its name", live, async (t) => {
  if (!needs(t, "?name=")) return;
  const net = await startNetwork({ endpoints: 2 });
  try {
    const alice = await net.connect(2, { name: "alice" });
    assert.deepEqual(await net.connection("alice"), { conn: alice.conn, idPrefix: alice.idPrefix });
    await assert.rejects(net.connection("bob", { timeout: 50 }), { message: "no connection named 'bob' within 0.05 s: the named ones are alice (conn 1)" });
    await assert.rejects(net.connect(1, { name: "no spaces" }), /answered 400/);
    await assert.rejects(net.connect(1, { name: "x".repeat(33) }), /answered 400/);
  } finally {
    await net.stop();
  }
});

test("a copy the duplicate fault wrote again takes no other message's id", live, async () => {
  const net = await startNetwork({ endpoints: 1, options: { fault: "1:duplicate" } });
  const a = await net.connect(1);
  const first = await a.send(net.endpoint(1), "one");
  const second = await a.send(net.endpoint(1), "two");
  const got = [];
  for (let n = 0; n < 4; n++) got.push(await a.receive());
  assert.deepEqual(got.map((r) => [r.data.toString(), r.message]), [["one", first], ["one", null], ["two", second], ["two", null]]);
  assert.equal(got[1].reason, `a copy of ${first} that the fault duplicate wrote again: it has no delivered event of its own`);
  assert.ok(got.every((r) => typeof r.arrived === "number"));
  await net.stop();
});

test("a delivery the test never read is a warning, and under strict a broken invariant", live, async () => {
  for (const strict of [false, true]) {
    const net = await startNetwork({ endpoints: 2, strict });
    const [a, b] = [await net.connect(1), await net.connect(2)];
    const read = await a.send(net.endpoint(2), "read");
    const unread = await a.send(net.endpoint(2), "never read");
    assert.equal((await b.receive()).message, read);
    await net.waitFor("delivered", { message: unread });
    const said = `${unread} was delivered to conn ${b.conn} and never read by the test`;
    if (strict) await assert.rejects(net.stop(), (error) => error instanceof RunError && error.problems.includes(said));
    else {
      await net.stop();
      assert.deepEqual(net.warnings, [said]);
    }
  }
});
