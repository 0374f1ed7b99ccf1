// The kit's copy of the page's files (python/localclient/viewer/) is this folder's, as written.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { repository } from "./browser.js";

test("the kits carry the viewer's files as they are here", () => {
  // The JavaScript kit's chart is drawn by the viewer's layout.
  const layout = readFileSync(join(repository, "viewer", "layout.js"), "utf8");
  assert.ok(readFileSync(join(repository, "js", "lib", "layout.js"), "utf8") === layout,
    "js/lib/layout.js differs: cp viewer/layout.js js/lib/");
  for (const name of ["index.html", "layout.js", "viewer.js"]) {
    const here = readFileSync(join(repository, "viewer", name), "utf8");
    const copy = readFileSync(join(repository, "python", "localclient", "viewer", name), "utf8");
    assert.ok(here === copy, `python/localclient/viewer/${name} differs: cp viewer/${name} python/localclient/viewer/`);
  }
});
