// A test kit for clients of localclient, the mix network in a box.
//
//   import { startNetwork } from "localclient";
//   const net = await startNetwork({ endpoints: 2, seed: 7 });
//   const [a, b] = [await net.connect(1), await net.connect(2)];
//   const sent = await a.send(net.endpoint(2), "hello", { surb: true });
//   assert.equal((await b.receive()).message, sent);
//   await net.stop();
//
// startNetwork starts localclient on free ports and reads its events from the start; Client
// speaks the protocol; Network.control steers the network; Network.stop() checks the run's
// invariants. localclient/node-test gives node:test the fixture mixnet; localclient/browser
// runs web pages in Chromium. See docs/testkit.md.
export { Client } from "./client.js";
export { Control } from "./control.js";
export { ControlError, LocalclientError, NotReceived, ProtocolError, RunError, StartError } from "./errors.js";
export { Network, findProgram, startNetwork, supports } from "./network.js";
export { servePage } from "./page.js";
export { causeOf, checkRun, loadSchema, onItsWayAtStop, schemaErrors } from "./invariants.js";
export { describeMessage, explainNothingFor } from "./explain.js";
export { render as renderChart, parseEvents } from "./chart.js";
export * as protocol from "./protocol.js";
