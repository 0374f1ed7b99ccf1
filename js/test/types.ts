// The kit's types as a test suite uses them: checked by tsc --noEmit, never run.
import { ControlError, NotReceived, ProtocolError, RunError, checkRun, protocol, startNetwork, servePage } from "localclient";
import type { Client, Endpoint, Event, Fate, Network, Received } from "localclient";
import { mixnet, test } from "localclient/node-test";
import { launchBrowser } from "localclient/browser";

test("types", async (t) => {
  const net: Network = await mixnet(t, { endpoints: 2, loss: 10, seed: 7, clock: "manual", options: { maxSurbs: 4, trace: true } });
  const a: Client = await net.connect(1, { name: "alice", pingInterval: 50 });
  const to: Endpoint = net.endpoint(2);
  const id: string = await a.send(to, Buffer.from("x"), { surb: true });
  const got: Received = await a.receive({ timeout: 200 });
  const reply: string | null = await a.reply(got.surb ?? Buffer.alloc(32), "thanks");
  const fate: Fate = await net.fate(id, { timeout: 100 });
  const ids: string[] = await net.control.advance(3_600_000);
  await net.control.setLink(1, 2, { down: true });
  await net.control.setFaults(["fragment:7"], { endpoint: 1 });
  const { conn, idPrefix } = await net.connection("alice", { timeout: 1000 });
  const events: Event[] = await net.stop();
  const problems: string[] = checkRun(events, net.log, net.exitStatus);
  const page = await servePage("examples");
  const other = await startNetwork({ page });
  await other.stop();
  const browser = await launchBrowser();
  const shown: string = await browser.text(await browser.open(page.url), "#reply", { wanted: /thanks/ });
  const bytes: Buffer = protocol.encodeSend(to.address, "x", false);
  const decoded = protocol.decodeResponse(bytes);
  if (decoded.kind === "received") decoded.surb satisfies Buffer | null;
  for (const error of [new NotReceived("x"), new ProtocolError("x", "1.1.1"), new ControlError(404, "x"), new RunError(["x"])]) {
    if (error instanceof ControlError) error.status satisfies number;
    if (error instanceof ProtocolError) error.messageId satisfies string | null;
  }
  void [reply, fate, ids, conn, idPrefix, problems, shown];
});
