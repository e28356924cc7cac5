// The whole window through axe-core, the standard accessibility engine, in chromium: the list
// empty, with rows, with a selection and with its menus open, every dialog as the list window
// opens it, and the toast, in both themes. Nothing may be serious or critical; what axe still
// finds of lesser impact is written beside the screenshots (axe-<scene>-<theme>.json) and listed.
import { writeFileSync } from "node:fs";
import axe from "axe-core";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, openPage, screenshotPath, type Envelope } from "./harness";
import { sampleList } from "./fixtures";
import { listWindowSuite, still, type Open } from "./list-window";
import type { DownloadDetails, VideoProbe } from "../src/types";

const { openList, suite } = listWindowSuite();

interface Finding {
  id: string;
  impact: string | null;
  help: string;
  targets: string[];
}

// Runs axe over the page as it stands, once its animations have ended, and keeps a picture.
async function audit(page: Page, scene: string): Promise<Finding[]> {
  await still(page);
  await page.screenshot({ path: screenshotPath(`axe-${scene}`) });
  // Through the debugging channel, as the tests' stand-in is: the page's policy admits no script.
  await page.evaluate(axe.source);
  const findings = await page.evaluate(async () => {
    const run = (window as unknown as { axe: typeof axe }).axe.run;
    const results = await run(document, { resultTypes: ["violations"] });
    return results.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact ?? null,
      help: violation.help,
      targets: violation.nodes.map((node) => node.target.join(" ")),
    }));
  });
  writeFileSync(screenshotPath(`axe-${scene}`).replace(/\.png$/, ".json"), JSON.stringify(findings, null, 2));
  for (const finding of findings) {
    console.log(`axe ${scene}: ${finding.impact} ${finding.id} (${finding.help}) at ${finding.targets.length} places`);
  }
  return findings;
}

const grave = (findings: Finding[]) => findings.filter((finding) => finding.impact === "serious" || finding.impact === "critical");

const ok = (value: unknown): Envelope => ({ ok: true, value });
const rows = sampleList();
const running = rows[0]!;
const progress = {
  items: [{ id: running.id, received: "250000000", total: running.total, speed: 8_200_000, workers: 4, http3: false, waitingUntil: null }],
  totalSpeed: 8_200_000,
  active: 1,
};

const details: DownloadDetails = {
  download: { ...running, sha256: "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", rateLimit: "250000" },
  resumable: true,
  segments: [
    { start: "0", end: "165412864", durable: "165412864" },
    { start: "165412864", end: "330825728", durable: "200000000" },
    { start: "330825728", end: "496238592", durable: "350000000" },
    { start: "496238592", end: "661651456", durable: "496238592" },
  ],
};

const probe: VideoProbe = {
  title: "Sunset timelapse over the harbour",
  uploader: "Ana Lindqvist",
  duration: 3725,
  thumbnail: null,
  site: "youtube",
  choices: [
    { id: "video:1080", label: "1080p · MP4", size: "850000000" },
    { id: "audio:mp3", label: "Audio only · MP3", size: "9000000" },
  ],
};

const videoLink = "https://www.youtube.com/watch?v=aaa";

// Each scene opens the list window and brings it to the state that is audited.
const scenes: [string, Open, (page: Page) => Promise<void>][] = [
  ["empty", { list: [] }, async () => {}],
  [
    "rows",
    {},
    async (page) => {
      await emit(page, "download_progress", progress);
      await emit(page, "update_status", { state: "downloading", version: "0.20.0", message: null });
    },
  ],
  [
    "selection",
    {},
    async (page) => {
      await page.click(`tr[data-state="paused"] td.name`);
      await page.click(`tr[data-state="failed"] td.name`);
    },
  ],
  ["row-menu", {}, (page) => page.click(`tr[data-state="failed"] td.name`, { button: "right" })],
  ["view-menu", {}, (page) => page.click(".view-trigger")],
  [
    "notice",
    { answers: { pause_download: { ok: false, error: { code: "io", message: "the disk is full" } } } },
    async (page) => {
      await page.getByRole("button", { name: `Pause ${running.name}` }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("alert").waitFor();
    },
  ],
  [
    "add-dialog",
    { answers: { clipboard_link: ok("https://example.com/files/archive.zip") } },
    (page) => page.getByRole("button", { name: "Add download" }).click(),
  ],
  [
    "video-dialog-tools",
    { answers: { clipboard_link: ok(videoLink), media_status: ok(false) } },
    async (page) => {
      await page.getByRole("button", { name: "Add download" }).click();
      await page.getByRole("button", { name: "Install video tools" }).waitFor();
    },
  ],
  [
    "video-dialog-installing",
    { answers: { clipboard_link: ok(videoLink), media_status: ok(false), media_install: "pending" } },
    async (page) => {
      await page.getByRole("button", { name: "Add download" }).click();
      await page.getByRole("button", { name: "Install video tools" }).click();
      await emit(page, "media_install_progress", { stage: "ffmpeg", received: 30, total: 120, message: null });
      await page.getByRole("progressbar", { name: "Downloading FFmpeg" }).waitFor();
    },
  ],
  [
    "video-dialog-qualities",
    { answers: { clipboard_link: ok(videoLink), media_status: ok(true), media_probe: ok(probe) } },
    async (page) => {
      await page.getByRole("button", { name: "Add download" }).click();
      await page.getByRole("radio", { name: /1080p/ }).waitFor();
    },
  ],
  [
    "details-dialog",
    { answers: { get_details: ok(details) } },
    async (page) => {
      await emit(page, "download_progress", progress);
      await page.click(`tr[data-state="downloading"] td.name`, { button: "right" });
      await page.click(".context-menu >> text=Details");
      await page.locator(".segments").waitFor();
    },
  ],
  ...["General", "Downloads", "Browser", "Speed", "Schedule", "Updates", "About"].map(
    (pane): [string, Open, (page: Page) => Promise<void>] => [
      `settings-${pane.toLowerCase()}`,
      {},
      async (page) => {
        await page.getByRole("button", { name: "Settings", exact: true }).click();
        await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: pane }).click();
      },
    ],
  ),
];

describe.each(["light", "dark"] as const)("in the %s theme", (theme) => {
  it.each(scenes)("the window, %s: nothing serious or critical", async (scene, options, reach) => {
    const page = await openList({ ...options, theme });
    await reach(page);
    expect(grave(await audit(page, `${scene}-${theme}`))).toEqual([]);
    await page.context().close();
  });

  it("the toast: nothing serious or critical", async () => {
    const id = running.id;
    const done = { ...details, download: { ...rows[4]!, id } };
    const page = await openPage(
      suite.browser,
      `${suite.server.origin}/index.html#toast=${id}`,
      { answers: { get_details: ok(done) }, storage: { "br-theme": theme } },
      { viewport: { width: 380, height: 176 } },
    );
    await page.getByRole("dialog", { name: "Download complete" }).waitFor();
    expect(grave(await audit(page, `toast-${theme}`))).toEqual([]);
    await page.context().close();
  });
});
