import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { DownloadDetails, DownloadView, ProgressItem, SegmentView } from "../src/types";
import { pass, useFakeClock } from "./fake-clock";
import * as fake from "./fake-transport";
import { item, view } from "./fixtures";

vi.mock("../src/transport", () => import("./fake-transport"));

const { DetailsDialog } = await import("../src/DetailsDialog");
const { Icon } = await import("../src/Icon");
const { setTimeZone } = await import("../src/format");

const id = "0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e";

useFakeClock();

function details(
  overrides: Partial<DownloadView> = {},
  segments: SegmentView[] = [],
  resumable = false,
): DownloadDetails {
  return { download: view({ id, ...overrides }), resumable, segments };
}

const segment = (start: number, end: number, durable: number): SegmentView => ({
  start: String(start),
  end: String(end),
  durable: String(durable),
});


async function open(answer: DownloadDetails | null, live: ProgressItem | null = null) {
  if (answer) fake.answer("get_details", answer);
  const onClose = vi.fn();
  const onError = vi.fn();
  const view = render(<DetailsDialog id={id} live={live} onClose={onClose} onError={onError} />);
  await pass();
  const redraw = (next: ProgressItem | null) =>
    view.rerender(<DetailsDialog id={id} live={next} onClose={onClose} onError={onError} />);
  return { onClose, onError, redraw, unmount: view.unmount, container: view.container };
}

const polls = () => fake.calls.filter((call) => call.cmd === "get_details");
const sentOf = (cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const progressText = () => document.querySelector(".d-progress-text")!;
const row = (label: string) => {
  const found = [...document.querySelectorAll(".d-item")].find(
    (element) => element.querySelector(".d-label")?.textContent === label,
  );
  return found?.querySelector(".d-value")?.textContent ?? null;
};
const limitField = () => screen.getByRole("textbox", { name: "Speed limit (KB/s)" });

describe("DetailsDialog figures", () => {
  it.each([
    [
      "a running download of unknown size",
      { state: "downloading", total: null, durable: "0" },
      item(id, { received: "500", total: null, speed: 0, workers: 3, http3: true }),
      ["0% · 500 B of —", "—"],
    ],
    ["a completed download of unknown size", { state: "completed", total: null, durable: "0" }, null, ["100% · — of —"]],
    ["4.26 %", { state: "paused", total: "10000", durable: "426" }, null, ["4.3% · 426 B of 10.0 KB"]],
    ["10 %", { state: "paused", total: "10000", durable: "1000" }, null, ["10% · 1.0 KB of 10.0 KB"]],
    ["0 %", { state: "queued", total: "10000", durable: "0" }, null, ["0% · 0 B of 10.0 KB"]],
    [
      "live figures over the polled ones",
      { state: "downloading", total: "1000000", durable: "0" },
      item(id, { received: "250000", total: "1000000", speed: 50_000 }),
      ["25% · 250 KB of 1.0 MB", "50.0 KB/s · 15s left"],
    ],
    [
      "a live item without a size takes the polled one",
      { state: "downloading", total: "2000", durable: "0" },
      item(id, { received: "1000", total: null, speed: 1 }),
      // At 1 byte per second or less there is no time left to show.
      ["50% · 1.0 KB of 2.0 KB", "1 B/s"],
    ],
    [
      "more received than the size",
      { state: "finalizing", total: "1000", durable: "1500" },
      null,
      ["100% · 1.5 KB of 1.0 KB"],
    ],
  ] as const)("%s", async (_label, overrides, live, texts) => {
    await open(details(overrides), live);
    expect([...progressText().children].map((span) => span.textContent)).toEqual(texts);
  });

  it("shows the live connections and protocol, and dashes without them", async () => {
    const { redraw } = await open(details({ state: "downloading" }), item(id, { workers: 6, http3: true }));
    expect([row("Connections"), row("Protocol")]).toEqual(["6", "HTTP/3 (QUIC)"]);
    redraw(item(id, { workers: 2, http3: false }));
    expect([row("Connections"), row("Protocol")]).toEqual(["2", "HTTP/1.1 or HTTP/2"]);
    redraw(null);
    expect([row("Connections"), row("Protocol")]).toEqual(["—", "—"]);
  });

  it.each([
    [
      "a finished file",
      { state: "completed", finalPath: "/home/u/Downloads/a.zip", sha256: "ab".repeat(32), reason: "Done" },
      { "Saved to": "/home/u/Downloads/a.zip", Finished: expect.any(String), "Last change": null, "SHA-256": "ab".repeat(32) },
      null,
    ],
    [
      "a failed download",
      { state: "failed", finalPath: null, sha256: null, reason: "server answered 404", attempts: 4 },
      { "Saved to": "/home/u/Downloads", Finished: null, "Last change": expect.any(String), "SHA-256": null, Retries: "4" },
      "server answered 404",
    ],
    [
      "a paused download",
      { state: "paused", reason: "Paused", priority: "high" },
      { Priority: "High", "Can resume": "Yes, continues where it stopped" },
      "Paused",
    ],
  ] as const)("%s: its rows, groups and reason", async (_label, overrides, rows, reason) => {
    await open(details(overrides, [], overrides.state === "paused"));
    for (const [label, value] of Object.entries(rows)) expect(row(label)).toEqual(value);
    const sections = [...document.querySelectorAll(".d-section > h3")].map((h) => h.textContent?.trim());
    const integrity = "sha256" in overrides && overrides.sha256 !== null;
    expect(sections).toEqual(
      integrity
        ? ["Overview", "Transfer", "Source and location", "Integrity", "Controls"]
        : ["Overview", "Transfer", "Source and location", "Controls"],
    );
    expect(document.querySelector(".d-reason")?.textContent ?? null).toBe(reason);
    expect(document.querySelector(".details-dialog")!.getAttribute("data-state")).toBe(overrides.state);
  });

  it.each([
    ["waiting_retry", "Retrying soon"],
    ["finalizing", "Saving"],
    ["stalled", ""],
    ["constructor", ""],
  ])("the badge of a download in state %s reads %j", async (state, word) => {
    await open(details({ state }));
    const badge = document.querySelector(".d-head .badge")!;
    expect([badge.className, badge.textContent]).toEqual([`badge state-${state}`, word]);
  });

  it("shows names and reasons as text, never as markup", async () => {
    const markup = '<img src=x onerror="alert(1)">';
    await open(details({ state: "failed", name: markup, reason: markup }));
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByTitle(markup).textContent).toBe(markup);
    expect(document.querySelector(".d-reason")!.textContent).toBe(markup);
  });
});

describe("DetailsDialog dates", () => {
  it("are in the zone the system names, and move with it while the dialog is open", async () => {
    const createdAt = Date.UTC(2025, 0, 10, 12);
    const updatedAt = Date.UTC(2025, 0, 10, 12, 30, 15);
    setTimeZone("Asia/Tokyo");
    try {
      await open(details({ state: "completed", createdAt, updatedAt }));
      expect([row("Added"), row("Finished")]).toEqual(["10/01/2025, 21:00:00", "10/01/2025, 21:30:15"]);
      act(() => setTimeZone("America/New_York"));
      expect([row("Added"), row("Finished")]).toEqual(["10/01/2025, 07:00:00", "10/01/2025, 07:30:15"]);
    } finally {
      setTimeZone(null);
    }
  });
});

describe("DetailsDialog segment strip", () => {
  const strip = () =>
    [...document.querySelectorAll<HTMLElement>(".segments > .seg")].map((block) => [
      block.style.flexGrow,
      block.querySelector<HTMLElement>(".seg-fill")!.style.width,
    ]);

  it.each([
    ["60/40, the first full and the second a quarter", [segment(0, 600, 600), segment(600, 1000, 700)], [["600", "100%"], ["400", "25%"]]],
    ["a zero-length segment weighs one byte and is full", [segment(0, 0, 0), segment(0, 1000, 0)], [["1", "100%"], ["1000", "0%"]]],
    ["unreadable numbers", [{ start: "x", end: "1000", durable: "y" }, segment(1000, 2000, 1500)], [["1000", "0%"], ["1000", "50%"]]],
  ])("%s", async (_label, segments, blocks) => {
    await open(details({ state: "paused", total: "2000" }, segments));
    expect(screen.getByRole("img", { name: "Downloaded parts of the file" })).toBeTruthy();
    expect(strip()).toEqual(blocks);
  });

  it.each([
    ["one segment", "1000", [segment(0, 1000, 10)]],
    ["an unknown size", null, [segment(0, 600, 600), segment(600, 1000, 700)]],
    ["a size of zero", "0", [segment(0, 0, 0), segment(0, 0, 0)]],
  ])("is not drawn for %s", async (_label, total, segments) => {
    await open(details({ state: "paused", total }, segments));
    expect(document.querySelector(".segments")).toBeNull();
  });

  it("follows each answer", async () => {
    await open(details({ state: "downloading", total: "1000" }, [segment(0, 500, 0), segment(500, 1000, 500)]));
    fake.answer("get_details", details({ state: "downloading", total: "1000" }, [segment(0, 500, 250), segment(500, 1000, 750)]));
    await pass(1000);
    expect(strip()).toEqual([["500", "50%"], ["500", "50%"]]);
  });
});

describe("DetailsDialog polling", () => {
  it("draws nothing until the first answer, then polls once a second", async () => {
    let release!: () => void;
    fake.respond("get_details", () => new Promise((done) => (release = () => done(details()))));
    const { container } = await open(null);
    expect(container.innerHTML).toBe("");
    expect(polls()).toEqual([{ cmd: "get_details", args: { id } }]);
    release();
    await pass();
    expect(screen.getByRole("dialog", { name: "Download details" })).toBeTruthy();
    fake.answer("get_details", details());
    await pass(3000);
    expect(polls()).toHaveLength(4);
  });

  it("does not wait for a slow answer, and stores answers as they arrive", async () => {
    const pending: ((answer: DownloadDetails) => void)[] = [];
    fake.respond("get_details", () => new Promise((done) => pending.push(done)));
    await open(null);
    await pass(1000);
    expect(polls()).toHaveLength(2);
    pending[1]!(details({ name: "second.zip" }));
    await pass();
    pending[0]!(details({ name: "first.zip" }));
    await pass();
    expect(screen.getByRole("dialog").querySelector(".d-title strong")!.textContent).toBe("first.zip");
  });

  it("a first poll that fails reports once and closes, and polls no more", async () => {
    fake.fail("get_details", { code: "not_found", message: `no download with id ${id}` });
    const { onClose, onError, container } = await open(null);
    expect(onError.mock.calls).toEqual([[`no download with id ${id}`]]);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(container.innerHTML).toBe("");
    await pass(5000);
    expect(polls()).toHaveLength(1);
    expect(onError).toHaveBeenCalledTimes(1);
  });

  it("a first failure after a second poll was sent still reports once", async () => {
    const pending: { fail: (failure: unknown) => void }[] = [];
    fake.respond("get_details", () => new Promise((_done, fail) => pending.push({ fail })));
    const { onClose, onError } = await open(null);
    await pass(1000);
    pending[0]!.fail("Command get_details not found");
    pending[1]!.fail("Command get_details not found");
    await pass(3000);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("later failures report every time and keep the last answer on screen", async () => {
    const { onClose, onError } = await open(details({ name: "kept.zip", state: "paused" }));
    fake.fail("get_details", { code: "not_found", message: "gone" });
    await pass(3000);
    expect(onError.mock.calls).toEqual([["gone"], ["gone"], ["gone"]]);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByTitle("kept.zip")).toBeTruthy();
    fake.answer("get_details", details({ name: "back.zip", state: "paused" }));
    await pass(1000);
    expect(screen.getByTitle("back.zip")).toBeTruthy();
  });

  it("once closed it polls no more and drops late answers", async () => {
    const pending: { done: (answer: DownloadDetails) => void; fail: (failure: unknown) => void }[] = [];
    fake.answer("get_details", details());
    const { onError, onClose, unmount } = await open(null);
    fake.respond("get_details", () => new Promise((done, fail) => pending.push({ done, fail })));
    await pass(2000);
    unmount();
    pending[0]!.fail("late");
    pending[1]!.done(details());
    await pass(5000);
    expect(polls()).toHaveLength(3);
    expect(onError).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("DetailsDialog for another download", () => {
  it("starts afresh: nothing of the first one's answer, limit or polls carries over", async () => {
    const other = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
    const pending: ((answer: DownloadDetails) => void)[] = [];
    fake.respond("get_details", (args) =>
      args.id === id
        ? details({ name: "first.zip", rateLimit: "5000" })
        : new Promise((done) => pending.push(done)),
    );
    const onClose = vi.fn();
    const onError = vi.fn();
    const shown = render(<DetailsDialog id={id} onClose={onClose} onError={onError} />);
    await pass();
    fireEvent.change(limitField(), { target: { value: "7" } });
    shown.rerender(<DetailsDialog id={other} onClose={onClose} onError={onError} />);
    await pass();
    // The other download is not read yet: nothing is drawn, not the first one's details.
    expect(shown.container.innerHTML).toBe("");
    pending[0]!({ download: view({ id: other, name: "second.zip", rateLimit: null }), resumable: false, segments: [] });
    await pass();
    expect(screen.getByTitle("second.zip")).toBeTruthy();
    expect(limitField()).toHaveProperty("value", "");
    await pass(2000);
    expect(polls().map((call) => call.args.id)).toEqual([id, other, other, other]);
  });
});

describe("DetailsDialog controls", () => {
  it("sets the limit field from the first answer only and keeps what is typed", async () => {
    await open(details({ rateLimit: "1500" }));
    expect(limitField()).toHaveProperty("value", "2");
    fake.answer("get_details", details({ rateLimit: "9000" }));
    await pass(1000);
    expect(limitField()).toHaveProperty("value", "2");
    fireEvent.change(limitField(), { target: { value: "7" } });
    await pass(2000);
    expect(limitField()).toHaveProperty("value", "7");
  });

  it.each([
    [null, ""],
    ["0", ""],
    ["400", "0"],
    ["2500", "3"],
    // Exactly, past what a JavaScript number holds.
    ["18446744073709551615", "18446744073709552"],
  ])("a stored limit of %j shows %j", async (rateLimit, shown) => {
    await open(details({ rateLimit }));
    expect(limitField()).toHaveProperty("value", shown);
  });

  it.each([
    ["", null],
    ["  ", null],
    ["0", null],
    ["000", null],
    [" 12 ", "12000"],
    ["0250", "250000"],
    ["9007199254740993", "9007199254740993000"],
  ])("Apply with %j sends %j", async (typed, limit) => {
    await open(details());
    fireEvent.change(limitField(), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await pass();
    expect(sentOf("set_file_limit")).toEqual([{ id, limit }]);
  });

  it("Apply with a stored limit left unchanged sends it rounded to whole KB/s", async () => {
    await open(details({ rateLimit: "1500" }));
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await pass();
    expect(sentOf("set_file_limit")).toEqual([{ id, limit: "2000" }]);
  });

  it.each(["1.5", "-1", "12kb", "+5"])("Apply with %j reports and sends nothing", async (typed) => {
    const { onError } = await open(details());
    fireEvent.change(limitField(), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await pass();
    expect(onError.mock.calls).toEqual([["Speed limit must be a whole number of KB/s."]]);
    expect(sentOf("set_file_limit")).toEqual([]);
  });

  it("the Enter key in the limit field sends nothing", async () => {
    await open(details());
    fireEvent.change(limitField(), { target: { value: "5" } });
    fireEvent.keyDown(limitField(), { key: "Enter" });
    await pass();
    expect(sentOf("set_file_limit")).toEqual([]);
  });

  it("a priority choice is sent, and the list shows the latest answer's", async () => {
    await open(details({ priority: "normal" }));
    const choice = screen.getByRole("combobox", { name: "Priority" });
    fireEvent.change(choice, { target: { value: "high" } });
    await pass();
    expect(sentOf("set_priority")).toEqual([{ id, priority: "high" }]);
    expect(choice).toHaveProperty("value", "normal");
    fake.answer("get_details", details({ priority: "high" }));
    await pass(1000);
    expect(choice).toHaveProperty("value", "high");
  });

  it.each([
    ["set_priority", () => fireEvent.change(screen.getByRole("combobox", { name: "Priority" }), { target: { value: "low" } })],
    ["set_file_limit", () => fireEvent.click(screen.getByRole("button", { name: "Apply" }))],
    ["show_in_folder", () => fireEvent.click(screen.getByRole("button", { name: "Show in folder" }))],
  ])("a failing %s reports its message", async (cmd, act) => {
    const { onError } = await open(details());
    fake.fail(cmd, { code: "storage", message: "database error: disk I/O error" });
    act();
    await pass();
    expect(sentOf(cmd)).toHaveLength(1);
    expect(onError.mock.calls).toEqual([["database error: disk I/O error"]]);
  });

  it("Show in folder names the download", async () => {
    await open(details());
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }));
    await pass();
    expect(sentOf("show_in_folder")).toEqual([{ id }]);
  });
});

describe("CopyButton", () => {
  const iconOf = (name: string) => render(<Icon name={name} size={14} />).container.innerHTML;

  it("copies its text, shows a check mark and returns to the copy icon after 1.2 s", async () => {
    const writeText = vi.fn(() => Promise.reject(new Error("denied")));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const url = "https://example.com/pub/a.zip?x=1";
    await open(details({ url }));
    const [check, copy] = [iconOf("check"), iconOf("copy")];
    const button = screen.getAllByRole("button", { name: "Copy" })[0]!;
    expect(button.innerHTML).toBe(copy);
    fireEvent.click(button);
    expect(writeText.mock.calls).toEqual([[url]]);
    expect(button.innerHTML).toBe(check);
    await pass(1100);
    expect(button.innerHTML).toBe(check);
    await pass(100);
    expect(button.innerHTML).toBe(copy);
  });
});
