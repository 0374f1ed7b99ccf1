// The browser helper of the test kit: Chromium, headless, through playwright-core.
import type { BrowserContext, Page } from "playwright-core";

export interface Browser {
  /** The Chromium it runs. */
  readonly executable: string;
  /** The pages' console messages and errors, as they came. */
  readonly console: string[];
  readonly context: BrowserContext;
  /** Opens url in a new page, once it has loaded. */
  open(url: string): Promise<Page>;
  /** The text of the element selector names, once it matches wanted (default: any text). */
  text(page: Page, selector: string, options?: { wanted?: RegExp | string; timeout?: number }): Promise<string>;
  close(): Promise<void>;
}

export interface LaunchSettings {
  /** The Chromium to run: default $CHROMIUM, else chromium on PATH. */
  executablePath?: string;
  /** More of Chromium's arguments. */
  args?: string[];
  /** Milliseconds for the start and for a page's load (default 30000). */
  timeout?: number;
}

export declare function launchBrowser(settings?: LaunchSettings): Promise<Browser>;
export declare function findChromium(executablePath?: string): string;
export declare function chromiumArguments(profile: string): string[];
