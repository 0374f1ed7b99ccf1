// A folder of the author's web page, served on a free port of the loopback host, so that
// localclient can be told its origin (--allow-origin) and a browser can open it.
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".txt": "text/plain; charset=utf-8",
};

/**
 * Serves dir on http://127.0.0.1:PORT/ (a free port): {url, origin, close()}. Give it to
 * startNetwork({page}) (or mixnet) and localclient serves that origin's openings, exactly it.
 */
export async function servePage(dir) {
  const root = path.resolve(dir);
  const info = await stat(root).catch(() => null);
  if (info === null || !info.isDirectory()) throw new Error(`no folder ${dir} to serve`);
  const server = createServer(async (request, response) => {
    let file;
    try {
      const wanted = decodeURIComponent(new URL(request.url ?? "/", "http://page").pathname);
      file = path.join(root, wanted.endsWith("/") ? wanted + "index.html" : wanted);
    } catch {
      response.writeHead(400).end("bad request target");
      return;
    }
    if (file !== root && !file.startsWith(root + path.sep)) {
      response.writeHead(403).end("outside the page's folder");
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
      response.end(request.method === "HEAD" ? undefined : body);
    } catch {
      response.writeHead(404, { "Content-Type": "text/plain" }).end(`no ${request.url} here`);
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    url: origin + "/",
    origin,
    dir: root,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}
