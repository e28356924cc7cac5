// Serves the built page on loopback with the policy header the program sends, and drives it in
// Debian's chromium with a stand-in for the application's side of the command channel.
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

const here = import.meta.dirname;
export const distDir = resolve(process.env.QUILLO_UI_DIST ?? join(here, "..", "dist"));
export const outputDir = resolve(process.env.QUILLO_UI_TEST_OUTPUT ?? join(here, "..", "test-output"));
const policyFile = join(here, "..", "..", "config", "content_security_policy.txt");

const mimeTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

export interface PageServer {
  origin: string;
  policy: string;
  // Every path asked for, including those the policy should have kept the page from asking.
  requests: string[];
  close(): Promise<void>;
}

// Serves the built page, or another build of the same shape from the folder given.
export async function servePage(folder: string = distDir): Promise<PageServer> {
  const files = new Map<string, Buffer>();
  files.set("/index.html", readFileSync(join(folder, "index.html")));
  for (const name of readdirSync(join(folder, "assets"))) {
    files.set(`/assets/${name}`, readFileSync(join(folder, "assets", name)));
  }
  const script = [...files.keys()].find((path) => path.endsWith(".js"));
  if (!script) throw new Error(`no script in ${folder}`);
  const hash = createHash("sha256").update(files.get(script)!).digest("base64");
  const policy = `${readFileSync(policyFile, "utf8").trim()}; script-src 'self' 'sha256-${hash}'`;

  const requests: string[] = [];
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://x").pathname;
    requests.push(path);
    // Like the program: any other path is answered with the document.
    const found = files.has(path) ? path : "/index.html";
    const extension = found.slice(found.lastIndexOf("."));
    response.writeHead(200, {
      "Content-Type": mimeTypes[extension] ?? "application/octet-stream",
      "Content-Security-Policy": policy,
    });
    response.end(files.get(found));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    requests,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export function launchChromium(): Promise<Browser> {
  // Playwright gives every launch a fresh profile folder of its own.
  return chromium.launch({
    executablePath: process.env.QUILLO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export interface Suite {
  server: PageServer;
  browser: Browser;
}

// The built page's server and a browser for the tests of one file, there from its first test
// to its last.
export function builtPageSuite(): Suite {
  const suite = {} as Suite;
  beforeAll(async () => {
    suite.server = await servePage();
    suite.browser = await launchChromium();
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

export type Envelope =
  | { ok: true; value: unknown }
  | { ok: false; error: { code: string; message: string } }
  | { ok: false; text: string };

export interface NativeStandIn {
  // Answers by command name; every other command answers null, and "pending" never answers.
  answers?: Record<string, Envelope | "pending">;
  // What local storage holds before the page's script runs.
  storage?: Record<string, string>;
}

export interface Observed {
  calls: { cmd: string; args: Record<string, unknown> }[];
  violations: { directive: string; blocked: string }[];
  // performance.now() when data-theme last changed (null: never).
  themeSetAt: number | null;
  firstPaint: number | null;
  firstContentfulPaint: number | null;
}

// Runs in the page before any of its own scripts, outside the policy's reach.
function installStandIn(setup: Required<NativeStandIn>) {
  const seen = {
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    violations: [] as { directive: string; blocked: string }[],
    themeSetAt: null as number | null,
  };
  (window as unknown as { __seen: typeof seen }).__seen = seen;
  // Tests change the answers while the page runs.
  (window as unknown as { __answers: typeof setup.answers }).__answers = setup.answers;
  for (const [key, value] of Object.entries(setup.storage)) localStorage.setItem(key, value);
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      quillo: {
        postMessage(message: { cmd: string; args: Record<string, unknown> }) {
          seen.calls.push(JSON.parse(JSON.stringify(message)));
          const answer = setup.answers[message.cmd] ?? { ok: true, value: null };
          return answer === "pending" ? new Promise(() => {}) : Promise.resolve(answer);
        },
      },
    },
  };
  document.addEventListener("securitypolicyviolation", (event) => {
    seen.violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
  });
  new MutationObserver(() => {
    seen.themeSetAt = performance.now();
    // The document itself: its root element does not exist yet when this runs.
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-theme"] });
}

// `beforeLoad` runs on the new page before it loads (to set its clock, for example).
export async function openPage(
  browser: Browser,
  url: string,
  standIn: NativeStandIn = {},
  options: BrowserContextOptions = {},
  beforeLoad?: (page: Page) => Promise<void>,
): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 }, ...options });
  const page = await context.newPage();
  await beforeLoad?.(page);
  await page.addInitScript(installStandIn, {
    answers: standIn.answers ?? {},
    storage: standIn.storage ?? {},
  });
  await page.goto(url, { waitUntil: "load" });
  // The page is up once its boot has asked the window for its theme.
  await page.waitForFunction(() =>
    (window as unknown as { __seen: Observed }).__seen.calls.some(
      (call) => call.cmd === "frame:window.set_theme",
    ),
  );
  return page;
}

// Delivers an event the way the native side does: its name and its payload as JSON text.
export async function emit(page: Page, name: string, payload: unknown): Promise<void> {
  await page.evaluate(([event, json]) => window.__quilloEvent?.(event, json), [name, JSON.stringify(payload)] as const);
}

// Replaces the answer to one command from now on.
export async function answer(page: Page, cmd: string, envelope: Envelope): Promise<void> {
  await page.evaluate(
    ([name, reply]) => {
      (window as unknown as { __answers: Record<string, unknown> }).__answers[name] = reply;
    },
    [cmd, envelope] as const,
  );
}

export async function observed(page: Page): Promise<Observed> {
  return page.evaluate(async () => {
    const seen = (window as unknown as { __seen: Omit<Observed, "firstPaint" | "firstContentfulPaint"> }).__seen;
    // Paint entries arrive after the frame is drawn: wait for two frames.
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const paint = (name: string) =>
      performance.getEntriesByType("paint").find((entry) => entry.name === name)?.startTime ?? null;
    return {
      ...JSON.parse(JSON.stringify(seen)),
      firstPaint: paint("first-paint"),
      firstContentfulPaint: paint("first-contentful-paint"),
    };
  });
}

export function screenshotPath(name: string): string {
  mkdirSync(outputDir, { recursive: true });
  return join(outputDir, `${name}.png`);
}
