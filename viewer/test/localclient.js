// localclient itself for the live page's tests: started with its control API on free ports,
// its events in a file; clients for it opened in the browser page (WebSocket, binary frames).
import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repository } from "./browser.js";

/** The localclient program: $LOCALCLIENT, else build/localclient/localclient; null if none. */
export function findLocalclient() {
  for (const path of [process.env.LOCALCLIENT, join(repository, "build", "localclient", "localclient")]) {
    if (!path) continue;
    try {
      accessSync(path, constants.X_OK);
      return path;
    } catch {
      // not there
    }
  }
  return null;
}

/** Starts localclient with these arguments and --control 0; {control, events(), stop()}. */
export async function startLocalclient(program, args) {
  const folder = mkdtempSync(join(tmpdir(), "viewer-localclient-"));
  const eventsPath = join(folder, "events.jsonl");
  const child = spawn(program, ["--port", "0", "--control", "0", "--events", eventsPath, "--exit-with-parent", ...args],
    { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  const control = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`localclient did not start: ${log}`)), 30000);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      const found = /localclient: control on (http:\/\/\S+), the run's page on (\S+)\n/.exec(log);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`localclient ended (${code}): ${log}`)));
  });
  return {
    control,
    log: () => log,
    events: () => readFileSync(eventsPath, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)),
    async stop() {
      child.kill("SIGTERM");
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

/** Waits until `check()` is true (or returns a value), polling, under a generous deadline. */
export async function until(check, what, limit = 30000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not within ${limit} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// In the page: a client of an endpoint, and a send request to an address (hex) of 96 bytes.
export const clientsInPage = `
window.openClient = (url) => new Promise((resolve, reject) => {
  const socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  socket.received = [];
  socket.onmessage = (m) => socket.received.push(new Uint8Array(m.data));
  socket.onopen = () => resolve(socket);
  socket.onerror = () => reject(new Error("cannot open " + url));
});
window.sendTo = (socket, addressHex, text) => {
  const data = new TextEncoder().encode(text);
  const request = new Uint8Array(2 + 96 + 8 + data.length);
  request[0] = 0; request[1] = 0;
  for (let i = 0; i < 96; i++) request[2 + i] = parseInt(addressHex.slice(2 * i, 2 * i + 2), 16);
  new DataView(request.buffer).setBigUint64(98, BigInt(data.length));
  request.set(data, 106);
  socket.send(request);
};`;
