// The list window in chromium, opened on the built page with the stand-in answering the reads
// it makes at start; the tests of the list and of its accessibility share it.
import type { Browser, Page } from "playwright-core";
import { builtPageSuite, openPage, type Envelope, type PageServer } from "./harness";
import { sampleList, settings } from "./fixtures";
import type { DownloadView } from "../src/types";

export interface Open {
  list?: DownloadView[];
  theme?: "light" | "dark";
  width?: number;
  height?: number;
  // The browser's language and time zone (the machine's by default), and a fixed clock.
  locale?: string;
  timezoneId?: string;
  now?: number;
  reducedMotion?: "reduce" | "no-preference";
  // More answers, or other ones, by command name.
  answers?: Record<string, Envelope | "pending">;
}

async function openList(
  browser: Browser,
  server: PageServer,
  { list = sampleList(), theme = "light", width = 1100, height = 700, locale, timezoneId, now, reducedMotion, answers = {} }: Open = {},
): Promise<Page> {
  const page = await openPage(
    browser,
    `${server.origin}/index.html`,
    {
      storage: { "br-theme": theme },
      answers: {
        list_downloads: { ok: true, value: list },
        get_settings: { ok: true, value: settings },
        clipboard_link: { ok: true, value: null },
        ...answers,
      },
    },
    { viewport: { width, height }, ...(locale && { locale }), ...(timezoneId && { timezoneId }), ...(reducedMotion && { reducedMotion }) },
    now === undefined ? undefined : (opened) => opened.clock.setFixedTime(now),
  );
  if (list.length > 0) await page.waitForSelector("tbody tr[data-state]");
  return page;
}

// Opens the list window in the built page's browser of the tests of one file.
export function listWindowSuite() {
  const suite = builtPageSuite();
  return { suite, openList: (options: Open = {}) => openList(suite.browser, suite.server, options) };
}

// The arguments of every call of one command so far.
export const calls = (page: Page, cmd: string) =>
  page.evaluate(
    (name) =>
      (window as unknown as { __seen: { calls: { cmd: string; args: unknown }[] } }).__seen.calls
        .filter((call) => call.cmd === name)
        .map((call) => call.args),
    cmd,
  );

// Rows fade in and the strip of row buttons slides: wait until both have settled.
export const still = (page: Page) => page.waitForTimeout(500);
