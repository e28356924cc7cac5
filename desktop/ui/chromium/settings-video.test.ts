// The Settings and Video dialogs in chromium, in both themes, on the page's own style sheet.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { build } from "vite";
import {
  launchChromium,
  observed,
  openPage,
  screenshotPath,
  servePage,
  type Envelope,
  type PageServer,
} from "./harness";
import type { SettingsView, VideoProbe } from "../src/types";
import { settingsView } from "../tests/fixtures";

const ui = join(import.meta.dirname, "..");
let buildDir: string;
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  buildDir = mkdtempSync(join(tmpdir(), "quillo-settings-video-"));
  await build({
    configFile: join(ui, "vite.config.ts"),
    root: join(ui, "chromium", "mount"),
    logLevel: "warn",
    build: { outDir: buildDir, emptyOutDir: true },
  });
  server = await servePage(buildDir);
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
  if (buildDir) rmSync(buildDir, { recursive: true, force: true });
});

const settings: SettingsView = settingsView({
  globalLimit: "2500000",
  defaultDir: "/home/ana/Downloads",
  adaptive: true,
  schedule: { enabled: true, start: "23:00", stop: "06:00", days: [true, true, true, true, true, false, false] },
  autostart: false,
});

// A picture the policy allows without a network: a 16:9 gradient.
const thumbnail =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="90"><defs><linearGradient id="g">' +
      '<stop offset="0" stop-color="#f97316"/><stop offset="1" stop-color="#7c3aed"/></linearGradient></defs>' +
      '<rect width="160" height="90" fill="url(#g)"/></svg>',
  );

const probe: VideoProbe = {
  title: "Sunset timelapse over the harbour, filmed from the old lighthouse over four hours",
  uploader: "Ana Lindqvist",
  duration: 3725,
  thumbnail,
  site: "youtube",
  choices: [
    { id: "video:2160", label: "2160p · MP4", size: "2400000000" },
    { id: "video:1080", label: "1080p · MP4", size: "850000000" },
    { id: "video:720", label: "720p · MP4", size: null },
    { id: "audio:mp3", label: "Audio only · MP3", size: "9000000" },
  ],
};

const videoLink = "https://www.youtube.com/watch?v=aaa";
const ok = (value: unknown): Envelope => ({ ok: true, value });
const failure = (code: string, message: string): Envelope => ({ ok: false, error: { code, message } });

// Commands named in hold never answer: the dialog stays in the state that waits for them.
function open(
  kind: "settings" | "video",
  props: Record<string, unknown>,
  theme: "light" | "dark",
  answers: Record<string, Envelope> = {},
  hold: readonly string[] = [],
): Promise<Page> {
  const table: Record<string, Envelope | "pending"> = { ...answers };
  for (const name of hold) table[name] = "pending";
  const hash = `#${kind}=${encodeURIComponent(JSON.stringify(props))}`;
  return openPage(
    browser,
    `${server.origin}/index.html${hash}`,
    { answers: table, storage: { "br-theme": theme } },
    { viewport: { width: 900, height: 640 } },
  );
}

const reported = (page: Page) =>
  page.evaluate(() => (window.__reported ?? []).map((entry) => entry.callback));

// Animations settle (the dialog rises in over 0.18 s) before a picture is taken.
async function snap(page: Page, name: string) {
  await page.waitForTimeout(350);
  await page.screenshot({ path: screenshotPath(name) });
}

const panes = ["General", "Downloads", "Browser", "Speed", "Schedule", "Updates", "About"];

describe.each(["light", "dark"] as const)("in the %s theme", (theme) => {
  it("every settings pane renders (screenshots)", async () => {
    const page = await open("settings", { settings }, theme, { open_extension_folder: ok("/usr/lib/quillo-desktop/extension") });
    const dialog = page.getByRole("dialog", { name: "Settings" });
    for (const pane of panes) {
      await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: pane }).click();
      expect(await dialog.locator(".settings-head h3").textContent()).toBe(pane);
      if (pane === "Browser") await dialog.getByRole("button", { name: "Open extension folder" }).click();
      await snap(page, `settings-${pane.toLowerCase()}-${theme}`);
    }
    // The pane list and the pane fit the wide frame side by side, and nothing spills sideways.
    const box = await dialog.boundingBox();
    expect(box!.width).toBe(760);
    expect(await dialog.locator(".settings-pane").evaluate((pane) => pane.scrollWidth <= pane.clientWidth)).toBe(true);
    expect((await observed(page)).violations).toEqual([]);
    await page.context().close();
  });

  it("a refused save shows its message on the pane (screenshot)", async () => {
    const page = await open("settings", { settings, initialSection: "schedule" }, theme, {
      set_schedule: failure("invalid", "choose at least one day"),
    });
    for (const day of ["Mon", "Tue", "Wed", "Thu", "Fri"]) await page.getByRole("button", { name: day }).click();
    await page.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("choose at least one day");
    await snap(page, `settings-refused-${theme}`);
    await page.context().close();
  });

  it.each([
    ["need-tools", { media_status: ok(false) }, []],
    ["installing", { media_status: ok(false) }, ["media_install"]],
    ["probing", { media_status: ok(true) }, ["media_probe"]],
    ["ready", { media_status: ok(true), media_probe: ok(probe) }, []],
    [
      "failed",
      {
        media_status: ok(true),
        media_probe: failure("probe_failed", "Playlists aren't supported yet. Open a single video and try again."),
      },
      [],
    ],
  ] as const)("the video dialog %s (screenshot)", async (state, answers, hold) => {
    const page = await open("video", { initialUrl: videoLink }, theme, answers, [...hold]);
    const form = page.locator("form.video");
    if (state === "installing") {
      await page.getByRole("button", { name: "Install video tools" }).click();
      await page.evaluate(() =>
        window.__quilloEvent!(
          "media_install_progress",
          JSON.stringify({ stage: "ffmpeg", received: 30, total: 120, message: null }),
        ),
      );
      await expect.poll(() => page.locator(".install-progress .hint").textContent()).toBe("Downloading FFmpeg · 25%");
      expect(await page.getByRole("status").textContent()).toBe("Downloading FFmpeg");
      // The fill eases to its width.
      await page.waitForTimeout(400);
      const [fill, bar] = await page.locator(".install-progress").evaluate((block) => [
        block.querySelector(".fill")!.getBoundingClientRect().width,
        block.querySelector(".bar")!.getBoundingClientRect().width,
      ]);
      expect(Math.round((fill! / bar!) * 100)).toBe(25);
    }
    if (state === "failed") {
      await expect.poll(() => page.getByRole("alert").count(), { timeout: 5000 }).toBe(1);
      expect(await form.getAttribute("data-phase")).toBe("idle");
    } else {
      await expect.poll(() => form.getAttribute("data-phase"), { timeout: 5000 }).toBe(state);
    }
    if (state === "ready") {
      expect(await page.getByRole("radio", { name: /1080p/ }).isChecked()).toBe(true);
      expect(await page.locator(".video-card img").evaluate((image: HTMLImageElement) => image.naturalWidth)).toBe(160);
      expect(await page.getByRole("button", { name: "Download" }).isEnabled()).toBe(true);
    }
    await snap(page, `video-${state}-${theme}`);
    expect((await observed(page)).violations).toEqual([]);
    await page.context().close();
  });
});

describe("keyboard", () => {
  it("moves through the settings panes and into the pane's controls", async () => {
    const page = await open("settings", { settings }, "light", {});
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement as HTMLElement;
        return element.getAttribute("aria-label") ?? element.textContent;
      });
    // The frame starts on the first pane's button.
    expect(await focused()).toBe("General");
    for (const pane of ["Downloads", "Browser", "Speed"]) {
      await page.keyboard.press("Tab");
      expect(await focused()).toBe(pane);
    }
    await page.keyboard.press("Enter");
    expect(await page.locator(".settings-head h3").textContent()).toBe("Speed");
    expect(await page.getByRole("button", { name: "Speed", exact: true }).getAttribute("aria-current")).toBe("page");
    for (const pane of ["Schedule", "Updates", "About"]) {
      await page.keyboard.press("Tab");
      expect(await focused()).toBe(pane);
    }
    const order: (string | null)[] = [];
    for (let step = 0; step < 6; step++) {
      await page.keyboard.press("Tab");
      order.push(await focused());
    }
    expect(order).toEqual([
      "Connections per download",
      "Files at once",
      "Speed limit in KB/s",
      "Gentle mode",
      "Cancel",
      "Save",
    ]);
    await page.keyboard.press("Shift+Tab");
    expect(await focused()).toBe("Cancel");
    // Space on a pane button shows that pane too, and a focused switch flips with Space.
    await page.getByRole("button", { name: "Schedule", exact: true }).focus();
    await page.keyboard.press("Space");
    expect(await page.locator(".settings-head h3").textContent()).toBe("Schedule");
    for (const next of ["Updates", "About", "Only download at certain times"]) {
      await page.keyboard.press("Tab");
      expect(await focused()).toBe(next);
    }
    await page.keyboard.press("Space");
    expect(await page.getByRole("switch", { name: "Only download at certain times" }).getAttribute("aria-checked")).toBe("false");
    expect(await page.getByLabel("From").isDisabled()).toBe(true);
    await snap(page, "settings-keyboard-light");
    await page.context().close();
  });

  it("Enter in a field saves, unless the browser's own check of a count stops it", async () => {
    const page = await open("settings", { settings, initialSection: "speed" }, "light", {});
    const sent = async () =>
      (await observed(page)).calls.filter((call) => call.cmd.startsWith("set_")).map((call) => call.cmd);
    await page.getByLabel("Connections per download").fill("17");
    await page.keyboard.press("Enter");
    await page.getByLabel("Connections per download").fill("2.5");
    await page.keyboard.press("Enter");
    expect(await sent()).toEqual([]);
    await page.getByLabel("Connections per download").fill("16");
    await page.keyboard.press("Enter");
    await expect.poll(() => reported(page)).toEqual(["onSaved"]);
    expect((await sent()).slice(0, 3)).toEqual(["set_global_limit", "set_max_active", "set_connections"]);
    await page.context().close();
  });

  it("the video dialog starts in its link field, and Enter downloads once ready", async () => {
    const page = await open("video", { initialUrl: videoLink }, "dark", { media_status: ok(true), media_probe: ok(probe), media_add: ok("0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e") });
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Video link");
    await expect.poll(() => page.locator("form.video").getAttribute("data-phase")).toBe("ready");
    await page.keyboard.press("Enter");
    await expect.poll(() => reported(page)).toEqual(["onAdded"]);
    const calls = (await observed(page)).calls.filter((call) => call.cmd === "media_add");
    expect(calls).toEqual([{ cmd: "media_add", args: { url: videoLink, format: "video:1080" } }]);
    await page.context().close();
  });
});
