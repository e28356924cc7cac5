import { describe, expect, it } from "vitest";
import {
  countViews,
  deleteQuestion,
  nextSort,
  pruneSelection,
  rowButtons,
  rowFigures,
  speedLabel,
  statusLine,
  updateNote,
  visibleRows,
  type Sort,
  type ViewId,
} from "../src/downloads";
import type { DownloadView, ProgressItem } from "../src/types";
import { item, settingsView, view } from "./fixtures";

describe("a row's figures", () => {
  type Case = [string, Partial<DownloadView>, Partial<ProgressItem> | null, Partial<ReturnType<typeof rowFigures>>];
  it.each<Case>([
    [
      "9.96 % rounds to one decimal below 10",
      { state: "downloading", total: "10000", durable: "0" },
      { received: "996", total: "10000", speed: 500, workers: 1 },
      { percentText: "10.0%", statusText: "500 B/s", subLine: "18s left", sizeText: "996 B / 10.0 KB" },
    ],
    [
      "99.6 % shows without decimals",
      { state: "downloading", total: "1000", durable: "0" },
      { received: "996", total: "1000", speed: 2, workers: 4 },
      { percentText: "100%", subLine: "2s left · 4 connections" },
    ],
    [
      "the first progress event has speed 0: no speed, no time left",
      { state: "downloading", total: "1000", durable: "0" },
      { received: "0", total: "1000", speed: 0, workers: 1 },
      { statusText: "—", subLine: "", percentText: "0.0%" },
    ],
    [
      "a speed of 1 byte per second gives no time left",
      { state: "downloading", total: "1000", durable: "0" },
      { received: "0", total: "1000", speed: 1, workers: 2 },
      { statusText: "1 B/s", subLine: "2 connections" },
    ],
    [
      "an engine that waits to try again says so and until when, without a speed or connections",
      { state: "downloading", total: "1000", durable: "0" },
      { received: "500", total: "1000", speed: 0, workers: 4, waitingUntil: new Date("2026-06-10T14:05:32+02:00").getTime() },
      { statusText: "Waiting", subLine: "Retrying at 14:05:32", sizeText: "500 B / 1.0 KB" },
    ],
    [
      "a download that started again from the beginning says why",
      { state: "downloading", reason: "Started again from the beginning: the partial file was missing", total: "1000" },
      { received: "100", total: "1000", speed: 100, workers: 1 },
      { statusText: "100 B/s", subLine: "Started again from the beginning: the partial file was missing · 9s left" },
    ],
    [
      "downloading without a live item shows the stored bytes",
      { state: "downloading", total: "4000", durable: "1000" },
      null,
      { statusText: "Downloading", subLine: "", sizeText: "1.0 KB / 4.0 KB", percentText: "25%" },
    ],
    [
      "the live total wins over the stored one",
      { state: "downloading", total: null, durable: "0" },
      { received: "500", total: "2000", speed: 100, workers: 1 },
      { total: 2000, done: 500, percentText: "25%", sizeText: "500 B / 2.0 KB", subLine: "15s left" },
    ],
    [
      "a total of 0 on an unfinished row gives no percent",
      { state: "paused", total: "0", durable: "0" },
      null,
      { percent: null, percentText: "", sizeText: "0 B / 0 B" },
    ],
    [
      "an unknown size shows a dash",
      { state: "queued", total: null, durable: "0" },
      null,
      { percent: null, sizeText: "—", statusText: "Queued" },
    ],
    [
      "a queued row with a known size and no bytes",
      { state: "queued", total: "5000000", durable: "0" },
      null,
      { sizeText: "0 B / 5.0 MB", percentText: "0.0%" },
    ],
    [
      "a completed row without a size is full",
      { state: "completed", total: null, durable: "0" },
      null,
      { sizeText: "—", percent: 100, percentText: "100%", statusText: "Complete" },
    ],
    [
      "a completed row shows its size alone",
      { state: "completed", total: "32100000", durable: "0" },
      null,
      { sizeText: "32.1 MB", percentText: "100%" },
    ],
    [
      "a failed row shows its reason",
      { state: "failed", reason: "server answered 404", total: null },
      null,
      { statusText: "Failed", subLine: "server answered 404" },
    ],
    [
      "a waiting row shows its reason",
      { state: "waiting_retry", reason: "connection reset", total: "10", durable: "5" },
      null,
      { statusText: "Retrying soon", subLine: "connection reset" },
    ],
    [
      "a paused row keeps its reason to the badge's tooltip",
      { state: "paused", reason: "Paused", total: "10", durable: "5" },
      null,
      { statusText: "Paused", subLine: "" },
    ],
    ["a state the page does not know has no word", { state: "archived" }, null, { statusText: "" }],
    [
      "the live item's bytes may pass the total: the bar stops full",
      { state: "downloading", total: "100" },
      { received: "150", total: "100", speed: 10 },
      { percent: 100, percentText: "100%" },
    ],
  ])("%s", (_title, overrides, live, expected) => {
    const d = view(overrides);
    expect(rowFigures(d, live ? item(d.id, live) : undefined)).toMatchObject(expected);
  });
});

describe("a row's buttons", () => {
  it.each([
    ["downloading", ["pause", "folder", "stop"]],
    ["finalizing", ["pause", "folder", "stop"]],
    ["queued", ["pause", "folder", "stop"]],
    ["waiting_retry", ["pause", "folder", "stop"]],
    ["paused", ["resume", "folder", "remove"]],
    ["failed", ["resume", "folder", "remove"]],
    ["canceled", ["resume", "folder", "remove"]],
    ["completed", ["open", "folder", "remove"]],
    ["archived", ["folder", "remove"]],
  ])("%s: %j", (state, actions) => {
    const buttons = rowButtons(state);
    expect(buttons.map((b) => b.action)).toEqual(actions);
    expect(buttons.filter((b) => b.danger).map((b) => b.action)).toEqual([actions.at(-1)]);
  });

  it("names each button after its row", () => {
    expect(rowButtons("completed").map((b) => [b.tooltip, b.label("a.zip")])).toEqual([
      ["Open", "Open a.zip"],
      ["Show in folder", "Show a.zip in folder"],
      ["Delete file", "Delete a.zip"],
    ]);
    expect(rowButtons("paused").map((b) => b.label("a.zip"))).toEqual([
      "Resume a.zip",
      "Show a.zip in folder",
      "Delete a.zip",
    ]);
    expect(rowButtons("queued").map((b) => b.label("a.zip"))).toEqual(["Pause a.zip", "Show a.zip in folder", "Stop a.zip"]);
  });
});

describe("views, search and sort", () => {
  const t = Date.UTC(2025, 0, 10);
  const list = [
    view({ name: "Movie.MP4", state: "downloading", createdAt: t + 5, total: "300" }),
    view({ name: "report.pdf", state: "completed", createdAt: t + 4, total: null, url: "https://YouTube.example/x" }),
    view({ name: "b.iso", state: "queued", createdAt: t + 3, total: "100" }),
    view({ name: "a.iso", state: "waiting_retry", createdAt: t + 3, total: "100" }),
    view({ name: "song.flac", state: "paused", createdAt: t + 2, total: "200" }),
    view({ name: "x.bin", state: "failed", createdAt: t + 1, total: "0" }),
    view({ name: "y.bin", state: "canceled", createdAt: t, total: "50" }),
    view({ name: "z.bin", state: "finalizing", createdAt: t + 6, total: "10" }),
    view({ name: "odd.bin", state: "archived", createdAt: t + 7, total: "1" }),
  ];
  const names = (rows: DownloadView[]) => rows.map((d) => d.name);
  const byDate: Sort = { key: "date", dir: -1 };

  it("counts every view over the whole list", () => {
    expect(countViews(list)).toEqual({ all: 9, active: 2, queued: 2, completed: 1, stopped: 3 });
  });

  it.each<[ViewId, string[]]>([
    ["all", ["odd.bin", "z.bin", "Movie.MP4", "report.pdf", "b.iso", "a.iso", "song.flac", "x.bin", "y.bin"]],
    ["active", ["z.bin", "Movie.MP4"]],
    ["queued", ["b.iso", "a.iso"]],
    ["completed", ["report.pdf"]],
    ["stopped", ["song.flac", "x.bin", "y.bin"]],
  ])("the %s view", (id, expected) => {
    expect(names(visibleRows(list, id, "", byDate))).toEqual(expected);
  });

  it.each([
    [" .mp4 ", ["Movie.MP4"]],
    ["youtube", ["report.pdf"]],
    ["ISO", ["b.iso", "a.iso"]],
    ["   ", ["odd.bin", "z.bin", "Movie.MP4", "report.pdf", "b.iso", "a.iso", "song.flac", "x.bin", "y.bin"]],
    ["nothing", []],
  ])("searching %j in name and link", (search, expected) => {
    expect(names(visibleRows(list, "all", search, byDate))).toEqual(expected);
  });

  it.each<[Sort, string[]]>([
    [{ key: "date", dir: 1 }, ["y.bin", "x.bin", "song.flac", "b.iso", "a.iso", "report.pdf", "Movie.MP4", "z.bin", "odd.bin"]],
    // A missing size counts as -1; equal sizes go newest first, then in list order.
    [{ key: "size", dir: -1 }, ["Movie.MP4", "song.flac", "b.iso", "a.iso", "y.bin", "z.bin", "odd.bin", "x.bin", "report.pdf"]],
    [{ key: "size", dir: 1 }, ["report.pdf", "x.bin", "odd.bin", "z.bin", "y.bin", "b.iso", "a.iso", "song.flac", "Movie.MP4"]],
    [{ key: "status", dir: 1 }, ["Movie.MP4", "z.bin", "b.iso", "a.iso", "song.flac", "x.bin", "y.bin", "report.pdf", "odd.bin"]],
    [{ key: "status", dir: -1 }, ["odd.bin", "report.pdf", "y.bin", "x.bin", "song.flac", "a.iso", "b.iso", "z.bin", "Movie.MP4"]],
  ])("sorted by %j", (sort, expected) => {
    expect(names(visibleRows(list, "all", "", sort))).toEqual(expected);
  });

  it("a header click turns the current key round and starts another key descending", () => {
    expect(nextSort({ key: "date", dir: -1 }, "date")).toEqual({ key: "date", dir: 1 });
    expect(nextSort({ key: "date", dir: 1 }, "date")).toEqual({ key: "date", dir: -1 });
    expect(nextSort({ key: "date", dir: 1 }, "size")).toEqual({ key: "size", dir: -1 });
  });

  it("ids that left the list leave the selection; an unchanged selection stays the same set", () => {
    const selection = new Set([list[0]!.id, "gone"]);
    expect([...pruneSelection(selection, list)]).toEqual([list[0]!.id]);
    const kept = new Set([list[1]!.id]);
    expect(pruneSelection(kept, list)).toBe(kept);
  });
});

describe("sentences", () => {
  it.each([
    [1, "Delete 1 download? The file is permanently deleted from your PC."],
    [3, "Delete 3 downloads? The files are permanently deleted from your PC."],
  ])("the delete question for %i", (count, text) => {
    expect(deleteQuestion(count)).toBe(text);
  });

  const schedule = (enabled: boolean) => ({ ...settingsView().schedule, enabled, start: "22:30" });
  it.each([
    ["no settings read", null, "no limit"],
    ["no limit", settingsView(), "no limit"],
    ["a limit of 0", settingsView({ globalLimit: "0" }), "no limit"],
    ["a limit", settingsView({ globalLimit: "250000" }), "limit 250 KB/s"],
    ["a closed schedule wins over a limit", settingsView({ globalLimit: "250000", schedule: schedule(true), scheduleOpen: false }), "scheduled: starts 22:30"],
    ["an open schedule", settingsView({ globalLimit: "250000", schedule: schedule(true), scheduleOpen: true }), "limit 250 KB/s"],
    ["a schedule that is off", settingsView({ schedule: schedule(false), scheduleOpen: false }), "no limit"],
  ])("the speed label with %s", (_title, settings, label) => {
    expect(speedLabel(settings)).toBe(label);
  });

  it.each([
    ["nothing", [], "Nothing downloading right now"],
    ["finished ones", ["completed", "completed"], "Nothing downloading right now · 2 finished"],
    ["waiting ones", ["queued", "waiting_retry", "paused"], "Waiting to start · 2 in queue"],
    ["running ones", ["downloading", "finalizing", "queued", "completed"], "2 downloading at 1.5 MB/s · 1 in queue · 1 finished"],
  ])("the status line with %s", (_title, states, line) => {
    const list = states.map((state) => view({ state }));
    const running = list.filter((d) => d.state === "downloading" || d.state === "finalizing").length;
    expect(statusLine(running, countViews(list), 1_500_000)).toBe(line);
  });

  it.each([
    ["downloading", "Downloading update 0.20.0…"],
    ["waiting", "Update 0.20.0 installs when downloads finish"],
    ["installing", "Installing update 0.20.0…"],
    ["error", "Update failed; will retry later"],
    ["none", null],
  ] as const)("the update note while %s", (state, note) => {
    expect(updateNote({ state, version: state === "error" ? null : "0.20.0", message: null })).toBe(note);
  });
});
