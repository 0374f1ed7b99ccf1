// The node:test fixture of the test kit.
import type { TestContext, TestOptions } from "node:test";
import type { Network, NetworkSettings, Page } from "./index.js";

/** A network for this test, stopped and checked when the test ends. */
export declare function mixnet(t: TestContext, settings?: NetworkSettings): Promise<Network>;
/** The page's folder served for this test, closed when it ends. */
export declare function servePage(t: TestContext, dir: string): Promise<Page>;
/** Thrown where a test needs what the localclient at hand lacks. */
export declare class SkipTest extends Error {
  constructor(reason: string);
}

type TestFn = (t: TestContext) => unknown;
interface KitTest {
  (name: string, fn: TestFn): Promise<void>;
  (name: string, options: TestOptions, fn: TestFn): Promise<void>;
  (fn: TestFn): Promise<void>;
  skip(name: string, fn?: TestFn): Promise<void>;
  todo(name: string, fn?: TestFn): Promise<void>;
  only(name: string, fn: TestFn): Promise<void>;
}
/** node:test's test(), with a SkipTest ending the test as skipped and failures known to the fixture. */
export declare const test: KitTest;
export declare const it: KitTest;
