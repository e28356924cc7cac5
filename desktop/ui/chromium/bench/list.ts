// The list window with 10,000 downloads in headless chromium, with the stand-in for the native
// side. Scripting time is chromium's own count (the DevTools protocol's ScriptDuration), taken
// before an action and after the frame that shows its result; each figure is the median of
// several runs, less the cost of the same steps when the page has nothing to do (an event that
// no one listens to). Run by hand: npm run bench:chromium.
import { expect, it } from "vitest";
import type { CDPSession, Page } from "playwright-core";
import { emit, launchChromium, openPage, servePage } from "../harness";
import { download, settings } from "../fixtures";
import type { DownloadView } from "../../src/types";

const count = 10_000;
const runningCount = 16;

function bigList(): DownloadView[] {
  const states = ["completed", "completed", "completed", "paused", "failed", "queued", "canceled"];
  return Array.from({ length: count }, (_, i) =>
    download(i + 1, {
      state: i < runningCount ? "downloading" : states[i % states.length]!,
      name: `${["report", "holiday", "debian", "song", "backup"][i % 5]}-${i + 1}.${["pdf", "mp4", "iso", "flac", "zip"][i % 5]}`,
      reason: i % 7 === 4 ? "server answered 404" : null,
      finalPath: null,
    }),
  );
}

async function scriptSeconds(cdp: CDPSession): Promise<number> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "ScriptDuration")!.value;
}

// Two frames: the one that draws the result, and one more so that its work is counted.
const frames = (page: Page) =>
  page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

async function scripting(page: Page, cdp: CDPSession, act: () => Promise<unknown>): Promise<number> {
  const before = await scriptSeconds(cdp);
  await act();
  await frames(page);
  return ((await scriptSeconds(cdp)) - before) * 1000;
}

// Waits in the page itself: a selector of the test driver would count its own scripting.
const rowsDrawn = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<void>((done) => {
        const poll = () => (document.querySelector("tbody tr[data-state]") ? done() : requestAnimationFrame(poll));
        poll();
      }),
  );

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
const ms = (value: number) => `${value.toFixed(1)} ms`;

it("10,000 downloads: first render, a progress event, typing a search", async () => {
  const server = await servePage();
  const browser = await launchChromium();
  const list = bigList();
  const open = async () => {
    const page = await openPage(browser, `${server.origin}/index.html`, {
      answers: {
        list_downloads: { ok: true, value: [] },
        get_settings: { ok: true, value: settings },
      },
    });
    await page.waitForSelector(".empty");
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    return { page, cdp };
  };
  const idle = async (page: Page, cdp: CDPSession) => scripting(page, cdp, () => emit(page, "nobody_listens", null));

  // The list's first render: the page is up with an empty list, the next read brings 10,000.
  const firstRender: number[] = [];
  const baselines: number[] = [];
  for (let run = 0; run < 5; run += 1) {
    const { page, cdp } = await open();
    await page.evaluate((value) => {
      (window as unknown as { __answers: Record<string, unknown> }).__answers.list_downloads = { ok: true, value };
    }, list);
    baselines.push(await idle(page, cdp));
    firstRender.push(
      await scripting(page, cdp, async () => {
        await emit(page, "download_handoff", { ids: [], name: null, count: 0 });
        await rowsDrawn(page);
      }),
    );
    expect(await page.locator(".view-count").first().textContent()).toBe(String(count));
    await page.context().close();
  }
  const base = median(baselines);

  // One progress event for the 16 running downloads, again and again.
  const { page, cdp } = await open();
  await page.evaluate((value) => {
    (window as unknown as { __answers: Record<string, unknown> }).__answers.list_downloads = { ok: true, value };
  }, list);
  await emit(page, "download_handoff", { ids: [], name: null, count: 0 });
  await page.waitForSelector(`text=${list[0]!.name}`);
  await page.waitForTimeout(500);
  const progress: number[] = [];
  const idleRuns: number[] = [];
  for (let tick = 1; tick <= 40; tick += 1) {
    const items = list.slice(0, runningCount).map((d, i) => ({
      id: d.id,
      received: String(tick * 1_000_000 + i),
      total: d.total,
      speed: 2_000_000 + tick * 1000 + i,
      workers: 4,
      http3: false,
      waitingUntil: null,
    }));
    const payload = { items, totalSpeed: items.reduce((sum, item) => sum + item.speed, 0), active: runningCount };
    progress.push(await scripting(page, cdp, () => emit(page, "download_progress", payload)));
    idleRuns.push(await idle(page, cdp));
  }

  // Typing a search, one key at a time, each measured to the frame that shows its rows.
  await page.evaluate(() => {
    const times: number[] = [];
    (window as unknown as { __keyTimes: number[] }).__keyTimes = times;
    document.addEventListener(
      "keydown",
      () => {
        const start = performance.now();
        requestAnimationFrame(() => setTimeout(() => times.push(performance.now() - start)));
      },
      true,
    );
  });
  await page.click(".search input");
  const keys: number[] = [];
  for (const key of "holiday-1") {
    keys.push(await scripting(page, cdp, () => page.keyboard.press(key)));
  }
  for (let i = 0; i < 9; i += 1) keys.push(await scripting(page, cdp, () => page.keyboard.press("Backspace")));
  const keyFrames = await page.evaluate(() => (window as unknown as { __keyTimes: number[] }).__keyTimes);
  await page.context().close();
  await browser.close();
  await server.close();

  const idleBase = median(idleRuns);
  console.log(
    [
      `first render of ${count} downloads: scripting median ${ms(median(firstRender) - base)} ` +
        `(runs ${firstRender.map(ms).join(", ")}; steps alone ${ms(base)})`,
      `one download_progress for ${runningCount} running: scripting median ${ms(median(progress) - idleBase)}, ` +
        `worst ${ms(Math.max(...progress) - idleBase)} (steps alone ${ms(idleBase)})`,
      `search, per key: scripting median ${ms(median(keys))}, worst ${ms(Math.max(...keys))}; ` +
        `key to next frame median ${ms(median(keyFrames))}, worst ${ms(Math.max(...keyFrames))}`,
    ].join("\n"),
  );
}, 600_000);
