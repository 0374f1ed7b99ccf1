// The kit's copy of the page's files (python/localclient/viewer/) is this folder's, as written.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { repository } from "./browser.js";

test("the Python kit carries the viewer's files as they are here", () => {
  for (const name of ["index.html", "layout.js", "viewer.js"]) {
    const here = readFileSync(join(repository, "viewer", name), "utf8");
    const copy = readFileSync(join(repository, "python", "localclient", "viewer", name), "utf8");
    assert.ok(here === copy, `python/localclient/viewer/${name} differs: cp viewer/${name} python/localclient/viewer/`);
  }
});
