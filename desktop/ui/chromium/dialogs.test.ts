// The add and details dialogs and the toast card in chromium, under the program's policy: what
// only a real engine decides (the form's own required check, the strip's layout, the toast's
// transparent corners), with screenshots in both themes.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import type { DownloadDetails, SegmentView } from "../src/types";
import {
  launchChromium,
  observed,
  openPage,
  screenshotPath,
  servePage,
  type NativeStandIn,
  type PageServer,
} from "./harness";

const ui = join(import.meta.dirname, "..");
const id = "0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e";

let mountDir: string;
let mountServer: PageServer;
let pageServer: PageServer;
let browser: Browser;

beforeAll(async () => {
  // The dialogs by themselves: the same sheet and build settings as the page, another entry.
  mountDir = mkdtempSync(join(tmpdir(), "quillo-ui-mount-"));
  await build({
    configFile: join(ui, "vite.config.ts"),
    root: join(import.meta.dirname, "mount"),
    logLevel: "warn",
    build: { outDir: mountDir, emptyOutDir: true },
  });
  mountServer = await servePage(mountDir);
  pageServer = await servePage();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await mountServer?.close();
  await pageServer?.close();
  if (mountDir) rmSync(mountDir, { recursive: true, force: true });
});

function openDialog(
  kind: "add" | "details",
  props: Record<string, unknown>,
  standIn: NativeStandIn = {},
  theme: "light" | "dark" = "light",
): Promise<Page> {
  const hash = `#${kind}=${encodeURIComponent(JSON.stringify(props))}`;
  return openPage(browser, `${mountServer.origin}/index.html${hash}`, {
    ...standIn,
    storage: { "br-theme": theme },
  });
}

function details(total: string, segments: SegmentView[], overrides: Record<string, unknown> = {}): DownloadDetails {
  return {
    download: {
      id,
      url: "https://cdimage.example.org/pub/debian-12.8.0-amd64-netinst.iso",
      host: "cdimage.example.org",
      name: "debian-12.8.0-amd64-netinst.iso",
      state: "paused",
      reason: "Paused",
      destDir: "/home/u/Downloads",
      finalPath: null,
      total,
      durable: "0",
      priority: "normal",
      rateLimit: "250000",
      attempts: 2,
      sha256: null,
      createdAt: Date.UTC(2025, 0, 10, 12),
      updatedAt: Date.UTC(2025, 0, 10, 12, 5),
      ...overrides,
    },
    resumable: true,
    segments,
  };
}

const segment = (start: string, end: string, durable: string): SegmentView => ({ start, end, durable });

const addCalls = async (page: Page) =>
  (await observed(page)).calls.filter((call) => call.cmd === "add_downloads");

describe("add dialog", () => {
  it("the form's required fields stop an empty submit; a filled form sends once", async () => {
    const page = await openDialog("add", { defaultDir: "/home/u/Downloads" });
    const links = page.getByRole("textbox", { name: /^Links/ });
    const folder = page.getByRole("textbox", { name: "Save to" });
    const submit = page.getByRole("button", { name: "Download" });

    // Nothing in the links box: the button is off, and a submit by other means is stopped.
    expect(await submit.isDisabled()).toBe(true);
    const missing = await page.evaluate(() => {
      document.querySelector("form")!.requestSubmit();
      return document.querySelector("textarea")!.validity.valueMissing;
    });
    expect(missing).toBe(true);

    await links.fill("https://example.com/files/archive.zip");
    await folder.fill("");
    await submit.click();
    // The engine's own check: the empty folder field takes the focus and nothing is sent.
    expect(await folder.evaluate((field) => document.activeElement === field)).toBe(true);
    expect(await folder.evaluate((field: HTMLInputElement) => field.validity.valueMissing)).toBe(true);
    expect(await addCalls(page)).toEqual([]);

    await folder.fill("/home/u/Downloads");
    await submit.click();
    await page.waitForFunction(() => (window.__reported ?? []).some((r) => r.callback === "onAdded"));
    const sent = await addCalls(page);
    expect(sent).toEqual([
      {
        cmd: "add_downloads",
        args: {
          request: {
            urls: ["https://example.com/files/archive.zip"],
            destDir: "/home/u/Downloads",
            filename: null,
            expectedSha256: null,
            priority: "normal",
            rateLimit: null,
            startLater: false,
          },
        },
      },
    ]);
    expect((await observed(page)).violations).toEqual([]);
    await page.context().close();
  });

  it("says before the click that at most 1000 links are added at once", async () => {
    const page = await openDialog("add", { defaultDir: "/home/u/Downloads" });
    // Put in at once, as a paste does: the driver's fill of thousands of lines takes half a minute.
    const paste = (count: number) =>
      page.evaluate((text) => {
        const area = document.querySelector("textarea")!;
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, text);
        area.dispatchEvent(new Event("input", { bubbles: true }));
      }, Array.from({ length: count }, (_, i) => `https://example.com/f/${i}.iso`).join("\n"));
    await paste(1000);
    expect(await page.getByRole("button", { name: "Add 1000 downloads" }).isEnabled()).toBe(true);
    expect(await page.getByRole("alert").count()).toBe(0);

    await paste(2000);
    expect(await page.getByRole("alert").textContent()).toBe("At most 1000 links are added at once.");
    expect(await page.getByRole("button", { name: "Add 2000 downloads" }).isDisabled()).toBe(true);
    await page.evaluate(() => document.querySelector("form")!.requestSubmit());
    await page.screenshot({ path: screenshotPath("add-dialog-too-many-links") });
    expect(await addCalls(page)).toEqual([]);
    await page.context().close();
  });

  it.each(["light", "dark"] as const)("in the %s theme (screenshot)", async (theme) => {
    const page = await openDialog(
      "add",
      { defaultDir: "/home/u/Downloads", initialUrl: "https://example.com/files/archive.zip" },
      { answers: { add_downloads: { ok: false, error: { code: "invalid", message: "choose an existing folder to save into" } } } },
      theme,
    );
    await page.getByRole("textbox", { name: /^Speed limit/ }).fill("250");
    await page.getByRole("button", { name: "Download" }).click();
    await page.getByRole("alert").waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: screenshotPath(`add-dialog-${theme}`) });
    await page.context().close();
  });
});

describe("details dialog", () => {
  it.each([
    ["60 % and 40 %", "1000", [segment("0", "600", "600"), segment("600", "1000", "700")], [0.6, 0.4], [100, 25]],
    [
      "sizes past 2^53",
      "12000000000000000000",
      [segment("0", "3000000000000000000", "1500000000000000000"), segment("3000000000000000000", "12000000000000000000", "12000000000000000000")],
      [0.25, 0.75],
      [50, 100],
    ],
    [
      "four equal parts",
      "4000",
      [segment("0", "1000", "0"), segment("1000", "2000", "1000"), segment("2000", "3000", "2500"), segment("3000", "4000", "4000")],
      [0.25, 0.25, 0.25, 0.25],
      [0, 0, 50, 100],
    ],
  ])("the strip shares its width by bytes: %s", async (_label, total, segments, shares, fills) => {
    const page = await openDialog("details", { id }, { answers: { get_details: { ok: true, value: details(total, segments) } } });
    await page.locator(".segments").waitFor();
    // The dialog scales in as it opens: measure once that has ended, not in the middle of it.
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((animation) => animation.effect?.getTiming().iterations !== Infinity)
          .map((animation) => animation.finished),
      ),
    );
    const layout = await page.evaluate(() => {
      const strip = document.querySelector(".segments")!.getBoundingClientRect();
      return {
        width: strip.width,
        height: strip.height,
        blocks: [...document.querySelectorAll(".seg")].map((block) => {
          const box = block.getBoundingClientRect();
          const fill = block.querySelector(".seg-fill")!.getBoundingClientRect();
          return { left: box.left - strip.left, width: box.width, height: box.height, fill: fill.width, fillLeft: fill.left - box.left };
        }),
      };
    });
    expect(layout.height).toBe(14);
    expect(layout.width).toBeGreaterThan(400);
    let left = 0;
    layout.blocks.forEach((block, index) => {
      // Side by side, each as wide as its share, none over another.
      expect(Math.abs(block.left - left)).toBeLessThan(0.5);
      expect(Math.abs(block.width - layout.width * shares[index]!)).toBeLessThan(1);
      expect(block.height).toBe(14);
      expect(Math.abs(block.fill - (block.width * fills[index]!) / 100)).toBeLessThan(1);
      expect(block.fillLeft).toBe(0);
      left += block.width;
    });
    expect(Math.abs(left - layout.width)).toBeLessThan(0.5);
    expect((await observed(page)).violations).toEqual([]);
    await page.context().close();
  });

  it.each(["light", "dark"] as const)("in the %s theme (screenshot)", async (theme) => {
    const value = details(
      "631242752",
      [segment("0", "157810688", "157810688"), segment("157810688", "315621376", "250000000"), segment("315621376", "473432064", "330000000"), segment("473432064", "631242752", "473432064")],
      { durable: "381000000", sha256: null },
    );
    const page = await openDialog("details", { id }, { answers: { get_details: { ok: true, value } } }, theme);
    await page.locator(".segments").waitFor();
    await page.setViewportSize({ width: 1100, height: 1000 });
    await page.waitForTimeout(500);
    await page.screenshot({ path: screenshotPath(`details-dialog-${theme}`) });
    await page.context().close();
  });
});

describe("toast card", () => {
  const finished = {
    ok: true as const,
    value: details("48200000", [], {
      state: "completed",
      reason: null,
      name: "holiday-in-the-mountains-2024.webm",
      finalPath: "/home/u/Downloads/Video/holiday-in-the-mountains-2024.webm",
      durable: "48200000",
    }),
  };

  // The alpha of chosen pixels of a PNG, read back in a blank page of the same browser.
  async function alphaAt(png: Buffer, points: [number, number][]): Promise<number[]> {
    const page = await browser.newPage();
    const alphas = await page.evaluate(
      async ([base64, spots]) => {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext("2d")!;
        context.drawImage(bitmap, 0, 0);
        return spots.map(([x, y]) => context.getImageData(x, y, 1, 1).data[3]!);
      },
      [png.toString("base64"), points] as const,
    );
    await page.close();
    return alphas;
  }

  it.each(["light", "dark"] as const)("shows only the card, with transparent corners (%s, screenshot)", async (theme) => {
    const page = await openPage(
      browser,
      `${pageServer.origin}/index.html#toast=${id}`,
      { answers: { get_details: finished }, storage: { "br-theme": theme } },
      { viewport: { width: 380, height: 176 } },
    );
    await page.getByRole("dialog", { name: "Download complete" }).waitFor();
    // The card rises into place over 0.28 s.
    await page.waitForTimeout(600);
    const png = await page.screenshot({ omitBackground: true });
    writeFileSync(screenshotPath(`toast-${theme}`), png);
    const [corner, farCorner, roundedCorner, edge, middle] = await alphaAt(png, [
      [0, 0],
      [379, 175],
      // Inside the card's box but outside its 14 px rounding.
      [5, 5],
      [6, 88],
      [190, 88],
    ]);
    // Only the card's faint shadow may reach the window's corners.
    expect(corner).toBeLessThan(40);
    expect(farCorner).toBeLessThan(40);
    expect(roundedCorner).toBeLessThan(80);
    expect(edge).toBe(255);
    expect(middle).toBe(255);
    const seen = await observed(page);
    expect(seen.violations).toEqual([]);
    // The page has the focus here from the start, as a headless page does: that is no move of
    // the user's, and Open must not be there for a stray Return. The window's focus event is.
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? null);
    expect(await focused()).not.toBe("Open");
    await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
    expect(await focused()).toBe("Open");
    await page.context().close();
  });

  // The bar's own animation, as the engine runs it: 12 s, held while the pointer is on the card.
  const timerBar = (page: Page) =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((animation) => (animation.effect as KeyframeEffect | null)?.target?.classList.contains("toast-timer"))
        .map((animation) => ({
          state: animation.playState,
          duration: animation.effect!.getTiming().duration,
        })),
    );

  it("the timer bar runs 12 s and holds while the pointer is over the card", async () => {
    const page = await openPage(
      browser,
      `${pageServer.origin}/index.html#toast=${id}`,
      { answers: { get_details: finished } },
      { viewport: { width: 380, height: 176 } },
    );
    const card = page.getByRole("dialog", { name: "Download complete" });
    await card.waitFor();
    await page.mouse.move(1, 1);
    expect(await timerBar(page)).toEqual([{ state: "running", duration: 12_000 }]);
    await card.hover({ position: { x: 300, y: 60 } });
    expect(await timerBar(page)).toEqual([{ state: "paused", duration: 12_000 }]);
    await page.mouse.move(1, 1);
    expect(await timerBar(page)).toEqual([{ state: "running", duration: 12_000 }]);
    await page.context().close();
  });

  it("a refused close shows why inside the card, and the card stays whole (screenshot)", async () => {
    const page = await openPage(
      browser,
      `${pageServer.origin}/index.html#toast=${id}`,
      {
        answers: {
          get_details: finished,
          "frame:window.close": { ok: false, text: "the window layer refused to close this window" },
        },
      },
      { viewport: { width: 380, height: 176 } },
    );
    const card = page.getByRole("dialog", { name: "Download complete" });
    await card.waitFor();
    await page.keyboard.press("Escape");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    await page.waitForTimeout(600);
    await page.screenshot({ path: screenshotPath("toast-refused-close"), omitBackground: true });
    const box = (await card.boundingBox())!;
    const line = (await alert.boundingBox())!;
    const actions = (await page.locator(".toast-actions").boundingBox())!;
    expect(line.y).toBeGreaterThanOrEqual(actions.y + actions.height);
    expect(line.y + line.height).toBeLessThanOrEqual(box.y + box.height - 3);
    expect(line.x + line.width).toBeLessThanOrEqual(box.x + box.width);
    await page.context().close();
  });

  it("with reduced motion neither the card nor its bar moves", async () => {
    const page = await openPage(
      browser,
      `${pageServer.origin}/index.html#toast=${id}`,
      { answers: { get_details: finished } },
      { viewport: { width: 380, height: 176 }, reducedMotion: "reduce" },
    );
    await page.getByRole("dialog", { name: "Download complete" }).waitFor();
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
    // The bar stands at its full width rather than vanishing.
    const width = await page.locator(".toast-timer").evaluate((bar) => bar.getBoundingClientRect().width);
    expect(width).toBeGreaterThan(300);
    await page.context().close();
  });
});
