import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as fake from "./fake-transport";

vi.mock("../src/transport", () => import("./fake-transport"));

const { VideoDialog, formatDuration, installPercent } = await import("../src/VideoDialog");

const videoLink = "https://www.youtube.com/watch?v=aaa";
const otherVideo = "https://vimeo.com/12345";

const probeA = {
  title: "Sunset timelapse",
  uploader: "Ana",
  duration: 3725,
  thumbnail: null,
  site: "youtube",
  choices: [
    { id: "video:2160", label: "2160p · MP4", size: null },
    { id: "video:1080", label: "1080p · MP4", size: "1500000" },
    { id: "audio:mp3", label: "Audio only · MP3", size: "400000" },
  ],
};
const probeB = {
  title: "Harbour at night",
  uploader: null,
  duration: null,
  thumbnail: null,
  site: "vimeo",
  choices: [
    { id: "video:720", label: "720p · MP4", size: null },
    { id: "audio:mp3", label: "Audio only · MP3", size: null },
  ],
};

// Answers of media_probe and media_install that the test hands out itself, in any order.
interface Held {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (failure: unknown) => void;
}
let held: Held[] = [];
let holding = new Set<string>();
const answerFromTable = fake.invoke.getMockImplementation()!;

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  held = [];
  holding = new Set();
  fake.invoke.mockImplementation((cmd: string, args: Record<string, unknown>) => {
    if (!holding.has(cmd)) return answerFromTable(cmd, args);
    fake.calls.push({ cmd, args });
    return new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject }));
  });
});

afterEach(() => {
  vi.useRealTimers();
});

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function open(initialUrl?: string) {
  const props = { onFile: vi.fn(), onAdded: vi.fn(), onClose: vi.fn() };
  const view = render(
    initialUrl === undefined ? <VideoDialog {...props} /> : <VideoDialog {...props} initialUrl={initialUrl} />,
  );
  return { ...props, ...view };
}

const phase = () => document.querySelector("form.video")!.getAttribute("data-phase");
const field = () => screen.getByRole("textbox", { name: "Video link" }) as HTMLInputElement;
const downloadButton = () => screen.getByRole("button", { name: "Download" }) as HTMLButtonElement;
const probes = () => fake.calls.filter((call) => call.cmd === "media_probe").map((call) => call.args.url);
const alert = () => screen.queryByRole("alert")?.textContent ?? null;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });

async function settle(resolution: { answer: unknown } | { failure: unknown }, index = 0) {
  const entry = held.splice(index, 1)[0]!;
  await act(async () => {
    if ("answer" in resolution) entry.resolve(resolution.answer);
    else entry.reject(resolution.failure);
  });
}

describe("VideoDialog phases", () => {
  it("opening with a video link: checking, idle for 500 ms, probing, ready", async () => {
    fake.answer("media_status", true);
    holding.add("media_status");
    holding.add("media_probe");
    open(`  ${videoLink} `);
    expect(phase()).toBe("checking");
    expect(document.activeElement).toBe(field());
    await settle({ answer: true });
    expect(phase()).toBe("idle");
    await wait(499);
    expect(probes()).toEqual([]);
    await wait(1);
    expect(probes()).toEqual([videoLink]);
    expect(phase()).toBe("probing");
    expect(field().getAttribute("aria-busy")).toBe("true");
    expect(screen.getByRole("status", { name: "Looking up the video" }).textContent).toBe(
      "Looking up the video…",
    );
    expect(downloadButton().disabled).toBe(true);
    await settle({ answer: probeA });
    expect(phase()).toBe("ready");
    expect(downloadButton().disabled).toBe(false);
  });

  // From each opening state, what one answer leads to.
  const failure = (code: string, message: string) => ({ fail: { code, message } });
  it.each([
    ["status true", "idle", null, [["media_status", true]]],
    ["status false", "need-tools", null, [["media_status", false]]],
    ["status failing", "need-tools", null, [["media_status", failure("internal", "x")]]],
    ["a probe answer", "ready", null, [["media_status", true], ["media_probe", probeA]]],
    [
      "a probe without the tools",
      "need-tools",
      null,
      [["media_status", true], ["media_probe", failure("tools_missing", "video tools are not installed")]],
    ],
    [
      "a failed probe",
      "idle",
      "the site took too long to answer",
      [["media_status", true], ["media_probe", failure("probe_failed", "the site took too long to answer")]],
    ],
    [
      "a probe refused in plain text",
      "idle",
      "Command media_probe not found",
      [["media_status", true], ["media_probe", { fail: "Command media_probe not found" }]],
    ],
  ] as const)("%s → %s", async (_label, expected, message, table) => {
    for (const [cmd, value] of table) {
      if (typeof value === "object" && value !== null && "fail" in value) fake.fail(cmd, value.fail);
      else fake.answer(cmd, value);
    }
    const probing = table.some(([cmd]) => cmd === "media_probe");
    open(videoLink);
    await flush();
    if (probing) await wait(500);
    expect(phase()).toBe(expected);
    expect(alert()).toBe(message);
    expect(screen.queryByRole("button", { name: "Install video tools" }) !== null).toBe(expected === "need-tools");
  });

  it("with the tools missing no lookup runs; after an install the link is looked up at once", async () => {
    fake.answer("media_status", false);
    holding.add("media_install");
    fake.answer("media_probe", probeA);
    open(videoLink);
    await wait(2000);
    expect(probes()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Install video tools" }));
    expect(phase()).toBe("installing");
    expect(field().disabled).toBe(true);
    await settle({ answer: null });
    expect(probes()).toEqual([videoLink]);
    expect(phase()).toBe("ready");
  });

  it("a tools_missing answer after the lookup, then an install, looks the same link up again", async () => {
    fake.answer("media_status", true);
    fake.fail("media_probe", { code: "tools_missing", message: "video tools are not installed" });
    open(videoLink);
    await flush();
    await wait(500);
    expect(phase()).toBe("need-tools");
    fake.answer("media_probe", probeA);
    fireEvent.click(screen.getByRole("button", { name: "Install video tools" }));
    await flush();
    expect(probes()).toEqual([videoLink, videoLink]);
    expect(phase()).toBe("ready");
  });

  it.each([
    ["an empty box", "", "idle"],
    ["a video link", videoLink, "ready"],
  ])("an install that succeeds with %s leads to %s", async (_label, initial, expected) => {
    fake.answer("media_status", false);
    fake.answer("media_probe", probeA);
    open(initial);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install video tools" }));
    await flush();
    expect(phase()).toBe(expected);
  });

  it("a failed install shows its message and offers the button again", async () => {
    fake.answer("media_status", false);
    fake.fail("media_install", {
      code: "install_failed",
      message: "yt-dlp failed its safety check (checksum mismatch); try again later",
    });
    open(videoLink);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install video tools" }));
    await flush();
    expect(phase()).toBe("need-tools");
    expect(alert()).toBe("yt-dlp failed its safety check (checksum mismatch); try again later");
    expect(screen.getByRole("button", { name: "Install video tools" })).toBeTruthy();
  });
});

describe("VideoDialog lookup", () => {
  it("waits for 500 ms after the last keystroke and looks the link up once", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", probeA);
    open();
    await flush();
    let text = "";
    for (const character of videoLink) {
      text += character;
      type(text);
      await wait(300);
    }
    expect(probes()).toEqual([]);
    await wait(199);
    expect(probes()).toEqual([]);
    await wait(1);
    expect(probes()).toEqual([videoLink]);
  });

  it("does not repeat a failed lookup by itself, and a changed link is looked up", async () => {
    fake.answer("media_status", true);
    fake.fail("media_probe", {
      code: "probe_failed",
      message: "Playlists aren't supported yet. Open a single video and try again.",
    });
    open(videoLink);
    await flush();
    await wait(500);
    await wait(10_000);
    expect(probes()).toEqual([videoLink]);
    expect(alert()).toBe("Playlists aren't supported yet. Open a single video and try again.");
    // Only blanks added: the same link after trimming.
    type(`${videoLink}  `);
    await wait(1000);
    expect(probes()).toEqual([videoLink]);
    type(otherVideo);
    await wait(500);
    expect(probes()).toEqual([videoLink, otherVideo]);
  });

  it("a link with its scheme in capitals is neither looked up nor handed over", async () => {
    fake.answer("media_status", true);
    const { onFile } = open();
    await flush();
    type("HTTPS://www.youtube.com/watch?v=aaa");
    await wait(1000);
    expect(probes()).toEqual([]);
    expect(onFile).not.toHaveBeenCalled();
  });

  it.each([
    ["the first letter of another host", "https://e", "https://e"],
    ["a file link with blanks", "  https://example.com/a.zip ", "https://example.com/a.zip"],
  ])("typing %s hands it to the Add dialog", async (_label, text, handed) => {
    fake.answer("media_status", true);
    const { onFile } = open();
    await flush();
    type(text);
    expect(onFile).toHaveBeenCalledWith(handed);
  });

  it("reports the first change of the link box once", async () => {
    fake.answer("media_status", true);
    const onEdited = vi.fn();
    render(<VideoDialog initialUrl={videoLink} onFile={vi.fn()} onAdded={vi.fn()} onClose={vi.fn()} onEdited={onEdited} />);
    await flush();
    expect(onEdited).not.toHaveBeenCalled();
    type(`${videoLink}b`);
    type(`${videoLink}bc`);
    expect(onEdited).toHaveBeenCalledTimes(1);
  });

  it("reports choosing a quality as a change too", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", probeA);
    const onEdited = vi.fn();
    render(<VideoDialog initialUrl={videoLink} onFile={vi.fn()} onAdded={vi.fn()} onClose={vi.fn()} onEdited={onEdited} />);
    await flush();
    await wait(500);
    expect(onEdited).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("radio", { name: /Audio only/ }));
    fireEvent.click(screen.getByRole("radio", { name: /2160p/ }));
    expect(onEdited).toHaveBeenCalledTimes(1);
    expect((screen.getByRole("radio", { checked: true }) as HTMLInputElement).value).toBe("video:2160");
  });

  it("a video link is not handed over", async () => {
    fake.answer("media_status", true);
    const { onFile } = open();
    await flush();
    type("https://youtu.be/x");
    expect(onFile).not.toHaveBeenCalled();
  });

  it("shows the answer: default quality, sizes, no picture without a thumbnail, the hint line", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", probeA);
    open(videoLink);
    await flush();
    await wait(500);
    const chosen = screen.getByRole("radio", { checked: true }) as HTMLInputElement;
    expect(chosen.value).toBe("video:1080");
    expect(chosen.closest("label")!.className).toBe("quality on");
    const rows = [...document.querySelectorAll(".quality")].map((row) => row.textContent);
    expect(rows).toEqual(["2160p · MP4", "1080p · MP4~1.5 MB", "Audio only · MP3~400 KB"]);
    expect(document.querySelector(".video-card img")).toBeNull();
    expect(document.querySelector(".video-meta .hint")!.textContent).toBe("Ana · youtube · 1:02:05");
    expect(screen.getByTitle("Sunset timelapse").textContent).toBe("Sunset timelapse");
  });

  it("without 1080p the first choice is chosen; a lone site makes the hint line; a thumbnail shows", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", { ...probeB, thumbnail: "https://i.vimeocdn.com/t.jpg" });
    open(otherVideo);
    await flush();
    await wait(500);
    expect((screen.getByRole("radio", { checked: true }) as HTMLInputElement).value).toBe("video:720");
    expect(document.querySelector(".video-meta .hint")!.textContent).toBe("vimeo");
    const image = document.querySelector(".video-card img")!;
    expect([image.getAttribute("src"), image.getAttribute("alt"), image.getAttribute("width")]).toEqual([
      "https://i.vimeocdn.com/t.jpg",
      "",
      "160",
    ]);
  });

  it("an answer with no choices leaves Download disabled", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", { ...probeB, choices: [] });
    open(otherVideo);
    await flush();
    await wait(500);
    expect(phase()).toBe("ready");
    expect(downloadButton().disabled).toBe(true);
  });

  it("a late answer for an older link is ignored, whichever order the answers come in", async () => {
    fake.answer("media_status", true);
    holding.add("media_probe");
    open(videoLink);
    await flush();
    await wait(500);
    type(otherVideo);
    await wait(500);
    expect(probes()).toEqual([videoLink, otherVideo]);
    // The older answer first: the newer lookup is still running.
    await settle({ answer: probeA }, 0);
    expect(phase()).toBe("probing");
    expect(screen.queryByText("Sunset timelapse")).toBeNull();
    await settle({ answer: probeB }, 0);
    expect(screen.getByText("Harbour at night")).toBeTruthy();

    // And a failure for an older link after the newer answer: nothing changes.
    type(videoLink);
    await wait(500);
    type(otherVideo);
    await wait(500);
    await settle({ answer: probeB }, 1);
    await settle({ failure: { code: "probe_failed", message: "old" } }, 0);
    expect(phase()).toBe("ready");
    expect(alert()).toBeNull();
    fireEvent.click(downloadButton());
    await flush();
    expect(fake.calls.at(-1)).toEqual({ cmd: "media_add", args: { url: otherVideo, format: "video:720" } });
  });

  it("an edit disables Download at once, before the new lookup starts", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", probeA);
    open(videoLink);
    await flush();
    await wait(500);
    expect(downloadButton().disabled).toBe(false);
    type(`${videoLink}b`);
    expect(downloadButton().disabled).toBe(true);
    fireEvent.submit(field().form!);
    await flush();
    expect(fake.calls.some((call) => call.cmd === "media_add")).toBe(false);
    // Back to the looked-up link: its answer still stands.
    type(videoLink);
    expect(downloadButton().disabled).toBe(false);
  });
});

describe("VideoDialog install progress", () => {
  it.each([
    [{ stage: "ffmpeg", received: 30, total: 120, message: null }, "25%", "Downloading FFmpeg · 25%"],
    [{ stage: "yt-dlp", received: 1000, total: null, message: null }, "5%", "Downloading yt-dlp…"],
    [{ stage: "yt-dlp", received: 1, total: 8, message: null }, "13%", "Downloading yt-dlp · 13%"],
    [{ stage: "yt-dlp", received: 5, total: 0, message: null }, "5%", "Downloading yt-dlp…"],
  ])("payload %o shows a %s bar and %s", async (payload, width, text) => {
    fake.answer("media_status", false);
    holding.add("media_install");
    open();
    await flush();
    expect(fake.listening("media_install_progress")).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "Install video tools" }));
    const shown = () => document.querySelector(".install-progress .hint")!.textContent;
    expect(shown()).toBe("Downloading yt-dlp…");
    act(() => fake.emit("media_install_progress", payload));
    expect((document.querySelector(".install-progress .fill") as HTMLElement).style.width).toBe(width);
    expect(shown()).toBe(text);
  });

  it("speaks the stage as it changes, and leaves the percent on the bar", async () => {
    fake.answer("media_status", false);
    holding.add("media_install");
    open();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install video tools" }));
    const heard = () => [...document.querySelectorAll("[role=status], [aria-live]")].map((region) => region.textContent);
    const bar = () => screen.getByRole("progressbar");
    const spoken: (string | null)[][] = [];
    for (const [stage, received] of [["yt-dlp", 10], ["yt-dlp", 11], ["yt-dlp", 57], ["ffmpeg", 3], ["ffmpeg", 90]] as const) {
      act(() => fake.emit("media_install_progress", { stage, received, total: 100, message: null }));
      spoken.push(heard());
    }
    expect(spoken).toEqual([
      ["Downloading yt-dlp"],
      ["Downloading yt-dlp"],
      ["Downloading yt-dlp"],
      ["Downloading FFmpeg"],
      ["Downloading FFmpeg"],
    ]);
    expect([bar().getAttribute("aria-label"), bar().getAttribute("aria-valuenow")]).toEqual(["Downloading FFmpeg", "90"]);
  });

  it("ends its subscription when the dialog closes", async () => {
    fake.answer("media_status", true);
    const { unmount } = open();
    await flush();
    expect(fake.listening("media_install_progress")).toBe(1);
    unmount();
    expect(fake.listening("media_install_progress")).toBe(0);
  });

  it("explains the tools in the card's words", async () => {
    fake.answer("media_status", false);
    open();
    await flush();
    expect(document.querySelector(".tools-card .hint")!.textContent).toBe(
      "Video downloads use two free tools: yt-dlp finds the video and FFmpeg joins picture and sound. " +
        "About 95 MB, downloaded once from their official sources and checked for safety.",
    );
  });
});

describe("VideoDialog submit", () => {
  it("adds the trimmed link in the chosen quality, then reports it", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", probeA);
    holding.add("media_add");
    const { onAdded } = open(` ${videoLink} `);
    await flush();
    await wait(500);
    fireEvent.click(screen.getByRole("radio", { name: /Audio only/ }));
    fireEvent.click(downloadButton());
    expect(downloadButton().disabled).toBe(true);
    expect(fake.calls.at(-1)).toEqual({ cmd: "media_add", args: { url: videoLink, format: "audio:mp3" } });
    await settle({ answer: "0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e" });
    expect(onAdded).toHaveBeenCalledTimes(1);
  });

  it("a refused add shows its message and keeps the choice for another try", async () => {
    fake.answer("media_status", true);
    fake.answer("media_probe", probeA);
    fake.fail("media_add", { code: "no_folder", message: "choose a download folder in Settings" });
    const { onAdded } = open(videoLink);
    await flush();
    await wait(500);
    fireEvent.click(downloadButton());
    await flush();
    expect(alert()).toBe("choose a download folder in Settings");
    expect(phase()).toBe("ready");
    expect(downloadButton().disabled).toBe(false);
    expect(onAdded).not.toHaveBeenCalled();
  });

  it("Cancel closes", async () => {
    fake.answer("media_status", true);
    const { onClose } = open();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    await flush();
  });
});

describe("formatDuration and installPercent", () => {
  it.each([
    [null, ""],
    [undefined, ""],
    [0, ""],
    [59.9, "0:59"],
    [65, "1:05"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [36000.5, "10:00:00"],
  ])("formatDuration(%s) = %j", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [null, null],
    [{ stage: "yt-dlp", received: 1, total: 200, message: null }, 1],
    [{ stage: "yt-dlp", received: 1, total: 400, message: null }, 0],
    [{ stage: "done", received: 0, total: null, message: null }, null],
  ])("installPercent(%o) = %s", (progress, percent) => {
    expect(installPercent(progress)).toBe(percent);
  });
});
