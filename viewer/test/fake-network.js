// A stand-in for localclient's control server, for the live page's tests where no localclient
// is at hand: it serves the page, streams the events it is given as GET /events does, answers
// GET /network and GET /deliveries from a state the test sets, and records every other call.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";

const files = { "/": ["index.html", "text/html"], "/viewer.js": ["viewer.js", "text/javascript"], "/layout.js": ["layout.js", "text/javascript"] };

export async function fakeNetwork() {
  const events = [];
  const streams = new Set();
  const calls = [];
  const state = {
    network: { clock: { mode: "manual", now_ms: 0 }, model: { latency: "fixed:10", loss: 0, seed: 1 }, held: false, pending: 0,
      endpoints: [1, 2].map((n) => ({ endpoint: n, url: `ws://127.0.0.1:${40000 + n}`, address: "0".repeat(192), up: true, connections: [n], faults: [] })),
      links: [], faults: {} },
    deliveries: [],
  };
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const file = files[url.pathname];
    if (request.method === "GET" && file) {
      response.writeHead(200, { "Content-Type": `${file[1]}; charset=utf-8` });
      response.end(readFileSync(new URL(`../${file[0]}`, import.meta.url)));
      return;
    }
    if (request.method === "GET" && url.pathname === "/events") {
      response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      const from = Number(url.searchParams.get("from") ?? 0);
      for (let i = from; i < events.length; i++) response.write(`id: ${i + 1}\ndata: ${JSON.stringify(events[i])}\n\n`);
      streams.add(response);
      request.on("close", () => streams.delete(response));
      return;
    }
    const json = (status, body) => {
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(body));
    };
    if (request.method === "GET" && url.pathname === "/network") return json(200, state.network);
    if (request.method === "GET" && url.pathname === "/deliveries") return json(200, state.deliveries);
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const call = { method: request.method, path: url.pathname, body: body ? JSON.parse(body) : null,
        type: request.headers["content-type"] ?? null, origin: request.headers.origin ?? null };
      calls.push(call);
      if (call.path === "/deliveries/hold" || call.path === "/deliveries/release") {
        state.network.held = call.path.endsWith("hold");
        fake.push({ event: "deliveries", held: state.network.held });
        return json(200, { held: state.network.held });
      }
      json(200, { done: true });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const fake = {
    url: `http://127.0.0.1:${server.address().port}`,
    events, calls, state,
    push(...more) {
      for (const e of more) {
        const event = { t: events.length * 0.001, ...e };
        events.push(event);
        for (const s of streams) s.write(`id: ${events.length}\ndata: ${JSON.stringify(event)}\n\n`);
      }
    },
    close() {
      for (const s of streams) s.end();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  return fake;
}
