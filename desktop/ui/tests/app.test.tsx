import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadView } from "../src/types";
import * as fake from "./fake-transport";
import { item, settingsView, view } from "./fixtures";

vi.mock("../src/transport", () => import("./fake-transport"));
vi.mock("../src/dialogs", () => import("./fake-dialogs"));

const { App } = await import("../src/App");
const { Icon } = await import("../src/Icon");
const { setTimeZone } = await import("../src/format");

let confirmAnswers: boolean[];
let questions: string[];
let clipboard: string[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  fake.reset();
  localStorage.clear();
  questions = [];
  confirmAnswers = [];
  vi.spyOn(window, "confirm").mockImplementation((question) => {
    questions.push(String(question));
    return confirmAnswers.shift() ?? true;
  });
  clipboard = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void clipboard.push(text) },
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// Lets the answered commands and what they set off run, with the clock moved on by ms.
async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

async function mount(list: DownloadView[], settings = settingsView()) {
  fake.answer("list_downloads", list);
  fake.answer("get_settings", settings);
  const result = render(<App />);
  await settle();
  return result;
}

const sent = (cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const rowOf = (d: DownloadView) => screen.getByRole("checkbox", { name: `Select ${d.name}` }).closest("tr")!;
const click = (d: DownloadView, init: MouseEventInit = {}) => fireEvent.click(rowOf(d).cells[2]!, init);
const selectedNames = () =>
  [...document.querySelectorAll("tbody tr.selected .file")].map((cell) => cell.textContent);
const noticeText = () => screen.queryByRole("alert")?.querySelector("span")?.textContent ?? null;
const toolbarButton = (name: string) => within(screen.getByRole("toolbar")).getByRole("button", { name });
const menuEntry = (name: string) => screen.getByRole("menuitem", { name: new RegExp(`^${name}`) }) as HTMLButtonElement;
const rightClick = (d: DownloadView) => fireEvent.contextMenu(rowOf(d).cells[2]!, { clientX: 40, clientY: 50 });
const key = (init: KeyboardEventInit) => fireEvent.keyDown(document.activeElement ?? document.body, init);

describe("events", () => {
  it("ten state changes within 50 ms cause one reload, 120 ms after the first", async () => {
    await mount([view()]);
    const before = sent("list_downloads").length;
    for (let i = 0; i < 10; i += 1) {
      fake.emit("download_state_changed", { id: "x", state: "paused" });
      await settle(5);
    }
    await settle(69);
    expect(sent("list_downloads").length).toBe(before);
    await settle(1);
    expect(sent("list_downloads").length).toBe(before + 1);
    await settle(1000);
    expect(sent("list_downloads").length).toBe(before + 1);
    fake.emit("download_state_changed", { id: "x", state: "paused" });
    await settle(120);
    expect(sent("list_downloads").length).toBe(before + 2);
  });

  it("a hand-off reloads at once and glows its rows for 4200 ms; a later hand-off of one of them ends with the first", async () => {
    const [a, b, c] = [view(), view(), view()];
    await mount([c!]);
    fake.answer("list_downloads", [a, b, c]);
    const before = sent("list_downloads").length;
    fake.emit("download_handoff", { ids: [a!.id, b!.id], name: null, count: 2 });
    await settle();
    expect(sent("list_downloads").length).toBe(before + 1);
    const glowing = () => [a!, b!, c!].filter((d) => rowOf(d).classList.contains("arriving")).map((d) => d.name);
    expect(glowing()).toEqual([a!.name, b!.name]);
    await settle(2000);
    fake.emit("download_handoff", { ids: [b!.id, c!.id], name: null, count: 2 });
    await settle(2199);
    expect(glowing()).toEqual([a!.name, b!.name, c!.name]);
    await settle(1);
    expect(glowing()).toEqual([c!.name]);
    await settle(2000);
    expect(glowing()).toEqual([]);
  });

  it("progress replaces the live figures whole and never reloads", async () => {
    const d = view({ state: "downloading", total: "1000000", durable: "0", name: "big.iso" });
    await mount([d]);
    const before = sent("list_downloads").length;
    fake.emit("download_progress", {
      items: [item(d.id, { received: "500000", total: "1000000", speed: 50_000, workers: 3 })],
      totalSpeed: 50_000,
      active: 1,
    });
    await settle();
    expect(rowOf(d).querySelector(".badge")!.textContent).toBe("50.0 KB/s");
    expect(rowOf(d).querySelector(".sub")!.textContent).toBe("10s left · 3 connections");
    expect(document.querySelector(".speed-value")!.textContent).toBe("50.0 KB/s");
    expect(document.querySelector(".statusbar")!.textContent).toContain("1 downloading at 50.0 KB/s");
    // The report no longer names it while the list still shows it downloading: its figures stay
    // as they were rather than fall back to the list's, and its speed is gone.
    fake.emit("download_progress", { items: [], totalSpeed: 0, active: 0 });
    await settle();
    expect(rowOf(d).querySelector(".badge")!.textContent).toBe("—");
    expect(rowOf(d).querySelector(".pct")!.textContent).toBe("50%");
    expect(sent("list_downloads").length).toBe(before);
  });

  it("a row never steps back to the figures of an older list before it shows Complete", async () => {
    const d = view({ state: "downloading", total: "1000000", durable: "0", name: "big.iso" });
    const p = view({ state: "downloading", total: "1000", durable: "0", name: "small.bin" });
    await mount([d, p]);
    const size = (row: DownloadView) => rowOf(row).querySelector(".col-size")!.textContent;
    const report = (...items: ReturnType<typeof item>[]) =>
      fake.emit("download_progress", { items, totalSpeed: 0, active: items.length });
    report(item(d.id, { received: "1000000", total: "1000000", speed: 80_000 }), item(p.id, { received: "600", total: "1000", speed: 10 }));
    await settle();
    expect(size(d)).toBe("1.0 MB / 1.0 MB");
    // Both tasks have ended (one complete, one paused): the next reports leave them out, and
    // the reload that the changes bring comes 120 ms later.
    fake.answer("list_downloads", [
      { ...d, state: "completed", durable: "1000000" },
      { ...p, state: "paused", durable: "500" },
    ]);
    fake.emit("download_state_changed", { id: d.id, state: "completed" });
    for (let tick = 0; tick < 2; tick += 1) {
      report();
      await settle(50);
      expect([size(d), rowOf(d).querySelector(".pct")!.textContent]).toEqual(["1.0 MB / 1.0 MB", "100%"]);
      expect(size(p)).toBe("600 B / 1.0 KB");
    }
    await settle(100);
    expect(rowOf(d).querySelector(".badge")!.textContent).toBe("Complete");
    expect(size(d)).toBe("1.0 MB");
    // The list no longer shows them running: the next report lets their last figures go.
    report();
    await settle();
    expect(size(p)).toBe("500 B / 1.0 KB");
  });

  it.each([
    ["an ordinary link opens the add dialog with it", "https://example.com/a.zip", "add-link"],
    ["a video-site link opens the video dialog", "https://www.youtube.com/watch?v=1", "video-link"],
  ])("a copied link: %s", async (_title, link, shown) => {
    await mount([]);
    fake.emit("clipboard_link", link);
    await settle();
    expect(screen.getByTestId(shown).textContent).toBe(link);
  });

  it("a copied link replaces an untouched add dialog, but not one the user typed in", async () => {
    await mount([]);
    fake.emit("clipboard_link", "https://example.com/a.zip");
    await settle();
    fake.emit("clipboard_link", "https://example.com/b.zip");
    await settle();
    expect(screen.getByTestId("add-link").textContent).toBe("https://example.com/b.zip");
    fireEvent.change(screen.getByRole("textbox", { name: "Links" }), { target: { value: "typed by hand" } });
    fake.emit("clipboard_link", "https://example.com/c.zip");
    await settle();
    expect(screen.getByTestId("add-link").textContent).toBe("https://example.com/b.zip");
    expect((screen.getByRole("textbox", { name: "Links" }) as HTMLInputElement).value).toBe("typed by hand");
  });

  it("links another start could not add are offered again with why, or told over a dialog the user typed in", async () => {
    await mount([]);
    const message = "database error: database or disk is full";
    fake.emit("links_refused", { links: ["https://example.com/a.zip", "https://example.com/b.iso"], message });
    await settle();
    expect(screen.getByTestId("add-link").textContent).toBe("https://example.com/a.zip\nhttps://example.com/b.iso");
    expect(screen.getByTestId("add-error").textContent).toBe(message);
    expect(noticeText()).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "Links" }), { target: { value: "typed by hand" } });
    fake.emit("links_refused", { links: ["https://example.com/c.zip"], message });
    await settle();
    expect((screen.getByRole("textbox", { name: "Links" }) as HTMLInputElement).value).toBe("typed by hand");
    expect(noticeText()).toBe(`https://example.com/c.zip: ${message}`);
  });

  it("a video link from the browser opens the video dialog, afresh for each", async () => {
    await mount([]);
    fake.emit("video_link", "https://vimeo.com/1");
    await settle();
    const first = screen.getByRole("dialog");
    fake.emit("video_link", "https://vimeo.com/1");
    await settle();
    expect(screen.getByRole("dialog")).not.toBe(first);
    expect(screen.getByTestId("video-link").textContent).toBe("https://vimeo.com/1");
  });

  it("a video link from the browser over a video dialog the user typed in asks before it takes its place", async () => {
    await mount([]);
    fake.emit("video_link", "https://vimeo.com/1");
    await settle();
    fireEvent.change(screen.getByRole("textbox", { name: "Video link" }), { target: { value: "https://vimeo.com/12" } });
    confirmAnswers = [false, true];
    fake.emit("video_link", "https://vimeo.com/2");
    await settle();
    expect(questions).toEqual([
      "The browser sent a video link:\n\nhttps://vimeo.com/2\n\nOpen it in place of the link you are working on?",
    ]);
    expect((screen.getByRole("textbox", { name: "Video link" }) as HTMLInputElement).value).toBe("https://vimeo.com/12");
    fake.emit("video_link", "https://vimeo.com/3");
    await settle();
    expect(questions).toHaveLength(2);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect((screen.getByRole("textbox", { name: "Video link" }) as HTMLInputElement).value).toBe("https://vimeo.com/3");
    // A copied link stays on the clipboard, so it still leaves a typed-in dialog alone unasked.
    fireEvent.change(screen.getByRole("textbox", { name: "Video link" }), { target: { value: "typed" } });
    fake.emit("clipboard_link", "https://vimeo.com/4");
    await settle();
    expect(questions).toHaveLength(2);
    expect(screen.getByTestId("video-link").textContent).toBe("https://vimeo.com/3");
  });

  it("tells a screen reader what finished or failed and which counts moved, not each progress tick", async () => {
    const [a, b, c] = [
      view({ state: "downloading", name: "a.iso" }),
      view({ state: "downloading", name: "b.iso" }),
      view({ state: "queued", name: "c.iso" }),
    ];
    await mount([a!, b!, c!]);
    const spoken = () => [...document.querySelectorAll("[aria-live]")].map((region) => region.textContent);
    expect(spoken()).toEqual([""]);
    for (const speed of [1000, 52_000, 9_000_000]) {
      fake.emit("download_progress", { items: [item(a!.id, { speed })], totalSpeed: speed, active: 1 });
      await settle(250);
    }
    expect(spoken()).toEqual([""]);
    fake.answer("list_downloads", [
      { ...a!, state: "completed" },
      { ...b!, state: "failed" },
      { ...c!, state: "downloading" },
    ]);
    fake.emit("download_state_changed", { id: a!.id, state: "completed" });
    await settle(120);
    expect(spoken()).toEqual(["a.iso finished. b.iso failed. 1 downloading, 0 in queue, 1 finished"]);
    // A reload that changes nothing a listener needs says nothing new.
    fake.emit("download_state_changed", { id: a!.id, state: "completed" });
    await settle(120);
    expect(spoken()).toEqual(["a.iso finished. b.iso failed. 1 downloading, 0 in queue, 1 finished"]);
  });

  it("shows an update's status until one says there is none", async () => {
    await mount([]);
    fake.emit("update_status", { state: "waiting", version: "0.20.0", message: null });
    await settle();
    const note = screen.getByRole("status");
    expect([note.className, note.textContent]).toEqual(["update-note waiting", "Update 0.20.0 installs when downloads finish"]);
    fake.emit("update_status", { state: "none", version: null, message: null });
    await settle();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("subscribes to its eight events and leaves them when it goes", async () => {
    const { unmount } = await mount([]);
    const events = [
      "download_progress",
      "download_state_changed",
      "download_handoff",
      "clipboard_link",
      "video_link",
      "update_status",
      "links_refused",
      "time_zone",
    ];
    expect(events.map(fake.listening)).toEqual([1, 1, 1, 1, 1, 1, 1, 1]);
    unmount();
    await settle();
    expect(events.map(fake.listening)).toEqual([0, 0, 0, 0, 0, 0, 0, 0]);
  });
});

describe("actions", () => {
  it("runs one row at a time in list order, reports a failure by name and goes on", async () => {
    const rows = [view({ state: "paused" }), view({ state: "paused" }), view({ state: "completed" }), view({ state: "failed" })];
    await mount(rows);
    for (const d of rows) click(d);
    fake.respond("resume_download", ({ id }) => {
      if (id === rows[1]!.id) throw { code: "io", message: "disk full" };
      return null;
    });
    const before = sent("list_downloads").length;
    fireEvent.click(toolbarButton("Resume"));
    await settle();
    expect(sent("resume_download")).toEqual([{ id: rows[0]!.id }, { id: rows[1]!.id }, { id: rows[3]!.id }]);
    expect(noticeText()).toBe(`${rows[1]!.name}: disk full`);
    expect(sent("list_downloads").length).toBe(before + 1);
  });

  it.each([
    ["OK restarts it", true, [{ id: "R" }]],
    ["Cancel leaves it and reports nothing", false, []],
  ])("a download that cannot continue asks to start again: %s", async (_title, ok, restarts) => {
    const d = view({ state: "paused", name: "big.iso" });
    await mount([d]);
    click(d);
    fake.fail("resume_download", { code: "not_resumable", message: "cannot resume" });
    confirmAnswers = [ok];
    fireEvent.click(toolbarButton("Resume"));
    await settle();
    expect(questions).toEqual([
      '"big.iso" cannot continue where it stopped because the server does not support it.\n\nStart it again from the beginning?',
    ]);
    expect(sent("restart_download")).toEqual(restarts.map(() => ({ id: d.id })));
    expect(noticeText()).toBeNull();
  });

  it("a failed restart after the question is the notice", async () => {
    const d = view({ state: "failed" });
    await mount([d]);
    click(d);
    fake.fail("resume_download", { code: "not_resumable", message: "x" });
    fake.fail("restart_download", "Command restart_download not allowed by ACL");
    fireEvent.click(toolbarButton("Resume"));
    await settle();
    expect(noticeText()).toBe("Command restart_download not allowed by ACL");
  });

  it.each([
    ["with a running row refuses and sends nothing", ["downloading", "paused", "paused"], null, []],
    ["of one row asks about 1 download", ["paused"], "Delete 1 download? The file is permanently deleted from your PC.", [0]],
    ["of three rows asks about 3 downloads", ["paused", "completed", "failed"], "Delete 3 downloads? The files are permanently deleted from your PC.", [0, 1, 2]],
  ])("Delete %s", async (_title, states, question, removed) => {
    const rows = states.map((state) => view({ state }));
    await mount(rows);
    for (const d of rows) click(d);
    fireEvent.click(toolbarButton("Delete"));
    await settle();
    expect(questions).toEqual(question ? [question] : []);
    expect(sent("remove_history")).toEqual(removed.length === 0 ? [] : [{ ids: removed.map((i) => rows[i]!.id) }]);
    expect(noticeText()).toBe(question ? null : "Pause running downloads before deleting them.");
  });

  it("Delete of many rows is one call: the window says it is busy until the list is read again, then names a row that was kept", async () => {
    const rows = ["paused", "completed", "failed"].map((state) => view({ state }));
    await mount(rows);
    for (const d of rows) click(d);
    let answerRemove: (kept: unknown) => void = () => {};
    fake.respond("remove_history", () => new Promise((done) => (answerRemove = done)));
    const reloads = sent("list_downloads").length;
    fireEvent.click(toolbarButton("Delete"));
    await settle();
    expect(screen.getByRole("status").textContent).toBe("Deleting 3 downloads…");
    expect((toolbarButton("Delete") as HTMLButtonElement).disabled).toBe(true);
    key({ key: "Delete" });
    await settle();
    expect(questions).toHaveLength(1);

    const kept = { id: rows[1]!.id, code: "delete_failed", message: "could not delete the file (is it open in another program?): Device or resource busy" };
    fake.answer("list_downloads", [rows[1]]);
    answerRemove([kept]);
    await settle();
    expect(sent("remove_history")).toEqual([{ ids: rows.map((d) => d.id) }]);
    expect(sent("list_downloads")).toHaveLength(reloads + 1);
    expect(screen.queryByRole("status")).toBeNull();
    expect(noticeText()).toBe(`${rows[1]!.name}: ${kept.message}`);
  });

  it("Delete answered with Cancel deletes nothing", async () => {
    const d = view({ state: "paused" });
    await mount([d]);
    click(d);
    confirmAnswers = [false];
    fireEvent.click(toolbarButton("Delete"));
    await settle();
    expect(sent("remove_history")).toEqual([]);
  });

  it.each([
    ["Pause", "pause_download", ["downloading", "queued", "paused", "completed"], [0, 1]],
    ["Stop", "cancel_download", ["downloading", "paused", "completed", "canceled", "failed"], [0, 1, 4]],
    ["Resume", "resume_download", ["paused", "failed", "canceled", "queued"], [0, 1, 2]],
  ])("%s applies to the selected rows its state test lets through", async (button, cmd, states, chosen) => {
    const rows = states.map((state) => view({ state }));
    await mount(rows);
    for (const d of rows) click(d);
    fireEvent.click(toolbarButton(button));
    await settle();
    expect(sent(cmd)).toEqual(chosen.map((i) => ({ id: rows[i]!.id })));
  });

  it.each([
    ["Pause", "downloading", "pause_download"],
    ["Stop", "queued", "cancel_download"],
    ["Resume", "failed", "resume_download"],
    ["Open", "completed", "open_file"],
    ["Show", "paused", "show_in_folder"],
  ])("the row's %s button sends its command for that row alone", async (label, state, cmd) => {
    const d = view({ state, name: "one.bin" });
    const other = view({ state });
    await mount([d, other]);
    click(other);
    fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${label} one\\.bin`) }));
    await settle();
    expect(sent(cmd)).toEqual([{ id: d.id }]);
    expect(selectedNames()).toEqual([other.name]);
  });

  it("the row's delete button asks about that file by name", async () => {
    const d = view({ state: "completed", name: "report.pdf" });
    await mount([d]);
    confirmAnswers = [true];
    fireEvent.click(screen.getByRole("button", { name: "Delete report.pdf" }));
    await settle();
    expect(questions).toEqual(['Delete "report.pdf"? The file is permanently deleted from your PC.']);
    expect(sent("remove_history")).toEqual([{ id: d.id }]);
  });

  it("the toolbar's Folder shows the one selected row", async () => {
    const [a, b] = [view(), view()];
    await mount([a!, b!]);
    click(b!);
    fireEvent.click(toolbarButton("Folder"));
    await settle();
    expect(sent("show_in_folder")).toEqual([{ id: b!.id }]);
  });

  it("a failed list read shows its text and keeps the rows; Dismiss clears it", async () => {
    const d = view();
    await mount([d]);
    fake.fail("list_downloads", { code: "storage", message: "database is locked" });
    fake.emit("download_state_changed", { id: d.id, state: "paused" });
    await settle(120);
    expect(noticeText()).toBe("database is locked");
    expect(rowOf(d)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(noticeText()).toBeNull();
  });
});

describe("selection", () => {
  it("a click toggles a row, with or without Ctrl; the check box toggles it once", async () => {
    const [a, b] = [view(), view()];
    await mount([a!, b!]);
    click(a!);
    click(b!, { ctrlKey: true });
    expect(selectedNames()).toEqual([a!.name, b!.name]);
    click(a!);
    expect(selectedNames()).toEqual([b!.name]);
    fireEvent.click(screen.getByRole("checkbox", { name: `Select ${a!.name}` }));
    expect(selectedNames()).toEqual([a!.name, b!.name]);
    expect(rowOf(a!).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(rowOf(a!).cells[0]!);
    expect(selectedNames()).toEqual([a!.name, b!.name]);
    expect(screen.getByText("2 selected")).toBeTruthy();
  });

  it("a double-click toggles twice and opens a completed download only", async () => {
    const done = view({ state: "completed" });
    const paused = view({ state: "paused" });
    await mount([done, paused]);
    for (const d of [done, paused]) {
      click(d);
      click(d);
      fireEvent.doubleClick(rowOf(d).cells[2]!);
    }
    await settle();
    expect(selectedNames()).toEqual([]);
    expect(sent("open_file")).toEqual([{ id: done.id }]);
  });

  it("a right-click keeps a selection it falls in, and otherwise selects only its row", async () => {
    const rows = [view(), view(), view(), view()];
    await mount(rows);
    for (const d of rows.slice(0, 3)) click(d);
    rightClick(rows[1]!);
    expect(selectedNames()).toEqual(rows.slice(0, 3).map((d) => d.name));
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    rightClick(rows[3]!);
    expect(selectedNames()).toEqual([rows[3]!.name]);
  });

  it("a click on no row clears the selection; one in the header does not", async () => {
    const d = view();
    await mount([d]);
    click(d);
    fireEvent.click(screen.getByRole("button", { name: /^Size/ }));
    expect(selectedNames()).toEqual([d.name]);
    fireEvent.click(document.querySelector(".table-wrap")!);
    expect(selectedNames()).toEqual([]);
  });

  it("a selected row that leaves the view stays selected; Select all then takes the view's rows only", async () => {
    const moving = view({ state: "paused", name: "moving.bin" });
    const others = [view({ state: "paused" }), view({ state: "failed" }), view({ state: "completed" })];
    await mount([moving, ...others]);
    fireEvent.click(screen.getByRole("combobox", { name: "Show" }));
    fireEvent.click(screen.getByRole("option", { name: /Stopped/ }));
    click(moving);
    fake.answer("list_downloads", [{ ...moving, state: "queued" }, ...others]);
    fake.emit("download_state_changed", { id: moving.id, state: "queued" });
    await settle(120);
    expect(screen.queryByText("moving.bin")).toBeNull();
    expect(screen.getByText("1 selected")).toBeTruthy();
    fireEvent.click(toolbarButton("Pause"));
    await settle();
    expect(sent("pause_download")).toEqual([{ id: moving.id }]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Select all" }));
    expect(screen.getByText("2 selected")).toBeTruthy();
    expect((screen.getByRole("checkbox", { name: "Select all" }) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "Select all" }));
    expect(selectedNames()).toEqual([]);
  });

  it("rows that left the list leave the selection", async () => {
    const [a, b] = [view(), view()];
    await mount([a!, b!]);
    click(a!);
    click(b!);
    fake.answer("list_downloads", [b]);
    fake.emit("download_state_changed", { id: a!.id, state: "canceled" });
    await settle(120);
    expect(screen.getByText("1 selected")).toBeTruthy();
  });
});

describe("keys", () => {
  it("Escape clears the selection, but not from a dialog or the menu", async () => {
    const d = view({ state: "completed" });
    await mount([d]);
    click(d);
    rightClick(d);
    key({ key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(selectedNames()).toEqual([d.name]);
    rightClick(d);
    fireEvent.click(menuEntry("Details"));
    expect(screen.getByTestId("details-id").textContent).toBe(d.id);
    key({ key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(selectedNames()).toEqual([d.name]);
    key({ key: "Escape" });
    expect(selectedNames()).toEqual([]);
  });

  it("keys keep working after the focused toolbar button went away with the selection", async () => {
    const [gone, kept] = [view({ state: "paused" }), view({ state: "paused" })];
    await mount([gone, kept]);
    click(gone);
    const remove = toolbarButton("Delete");
    remove.focus();
    fake.answer("list_downloads", [kept]);
    fireEvent.click(remove);
    await settle();
    expect(document.activeElement).toBe(document.body);

    click(kept);
    key({ key: "Escape" });
    expect(selectedNames()).toEqual([]);
    click(kept);
    confirmAnswers = [false];
    key({ key: "Delete" });
    expect(questions).toHaveLength(2);
    fake.answer("clipboard_link", null);
    expect(key({ key: "n", ctrlKey: true })).toBe(false);
    await settle();
    expect(screen.getByTestId("add-link").textContent).toBe("(none)");
  });

  it("Delete deletes the selection, also from the open menu, and not while a dialog is open", async () => {
    const d = view({ state: "paused" });
    await mount([d]);
    click(d);
    key({ key: "Delete" });
    expect(questions).toHaveLength(1);
    // The first delete has ended: none runs while another does.
    await settle();
    rightClick(d);
    key({ key: "Delete" });
    expect(questions).toHaveLength(2);
    fireEvent.click(menuEntry("Details"));
    key({ key: "Delete" });
    expect(questions).toHaveLength(2);
  });

  it.each([
    ["with Shift", { shiftKey: true }],
    ["with Ctrl", { ctrlKey: true }],
    ["with Alt", { altKey: true }],
  ])("Delete %s does not delete", async (_title, held) => {
    const d = view({ state: "paused" });
    await mount([d]);
    click(d);
    key({ key: "Delete", ...held });
    await settle();
    expect(questions).toEqual([]);
    expect(sent("remove_history")).toEqual([]);
  });

  it.each([
    ["Ctrl+B on a layout whose B sits where N is", { key: "b", code: "KeyN", ctrlKey: true }],
    ["Ctrl+N's key written as another letter", { key: "m", code: "KeyN", ctrlKey: true }],
    ["N alone on a Cyrillic layout", { key: "т", code: "KeyN" }],
  ])("%s does not open the add dialog", async (_title, init) => {
    await mount([]);
    expect(key(init)).toBe(true);
    await settle();
    expect(sent("clipboard_link")).toEqual([]);
  });

  it("the row menu goes when Ctrl+N opens the add dialog, and does not come back", async () => {
    const d = view();
    await mount([d]);
    rightClick(d);
    key({ key: "n", ctrlKey: true });
    await settle();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("dialog", { name: "Add download" })).toBeTruthy();
    key({ key: "Escape" });
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it.each([
    ["Ctrl+N", { key: "n", ctrlKey: true }],
    ["Ctrl+Shift+N", { key: "N", ctrlKey: true, shiftKey: true }],
    ["Meta+N", { key: "n", metaKey: true }],
    ["Ctrl+N on a Cyrillic layout", { key: "т", code: "KeyN", ctrlKey: true }],
    ["Ctrl+N on a Greek layout", { key: "ν", code: "KeyN", ctrlKey: true }],
  ])("%s asks for a copied link and opens the add dialog with it", async (_title, init) => {
    await mount([]);
    fake.answer("clipboard_link", "https://example.com/a.zip");
    expect(key(init)).toBe(false);
    await settle();
    expect(sent("clipboard_link")).toEqual([{}]);
    expect(screen.getByTestId("add-link").textContent).toBe("https://example.com/a.zip");
    expect(screen.getByTestId("add-dir").textContent).toBe("/home/u/Downloads");
  });

  it("Ctrl+N with the add dialog open and a new link copied starts it again with that link", async () => {
    await mount([]);
    fake.answer("clipboard_link", null);
    key({ key: "n", ctrlKey: true });
    await settle();
    expect(screen.getByTestId("add-link").textContent).toBe("(none)");
    fake.answer("clipboard_link", "https://example.com/b.zip");
    key({ key: "n", ctrlKey: true });
    await settle();
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByTestId("add-link").textContent).toBe("https://example.com/b.zip");
  });

  it("Ctrl+N over the settings dialog stacks the add dialog on top; a failed clipboard read opens it empty", async () => {
    await mount([]);
    fireEvent.click(toolbarButton("Settings"));
    fake.fail("clipboard_link", "Command clipboard_link not found");
    key({ key: "n", ctrlKey: true });
    await settle();
    expect(screen.getAllByRole("dialog").map((d) => d.getAttribute("aria-label"))).toEqual(["Settings", "Add download"]);
    expect(screen.getByTestId("add-link").textContent).toBe("(none)");
  });

  it("a copied video link opens the video dialog from the Add button and from the empty list", async () => {
    await mount([]);
    fake.answer("clipboard_link", "https://youtu.be/x");
    fireEvent.click(screen.getByRole("button", { name: "Add a download" }));
    await settle();
    expect(screen.getByTestId("video-link").textContent).toBe("https://youtu.be/x");
    fireEvent.click(screen.getByRole("button", { name: "To file" }));
    expect(screen.getByTestId("add-link").textContent).toBe("https://example.com/f.zip");
    expect(screen.queryByTestId("video-link")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "To video" }));
    expect(screen.getByTestId("video-link").textContent).toBe("https://vimeo.com/1");
    expect(screen.queryByTestId("add-link")).toBeNull();
  });

  it("a dialog's success closes it and reloads the list", async () => {
    await mount([]);
    fireEvent.click(screen.getByRole("button", { name: /Add download/ }));
    await settle();
    const before = sent("list_downloads").length;
    fireEvent.click(screen.getByRole("button", { name: "Added" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(sent("list_downloads").length).toBe(before + 1);
  });

  it("a dialog that needs the settings reads them again after a failed read, and says when that fails too", async () => {
    fake.fail("get_settings", { code: "storage", message: "no database" });
    fake.answer("list_downloads", []);
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    for (const open of [
      () => key({ key: "n", ctrlKey: true }),
      () => fireEvent.click(toolbarButton("Settings")),
      () => fireEvent.click(screen.getByRole("button", { name: "Add a download" })),
    ]) {
      const before = sent("get_settings").length;
      open();
      await settle();
      expect(sent("get_settings")).toHaveLength(before + 1);
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(noticeText()).toBe("no database");
      fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    }
    fake.answer("get_settings", settingsView({ defaultDir: "/home/u/Later" }));
    key({ key: "n", ctrlKey: true });
    await settle();
    expect(screen.getByTestId("add-dir").textContent).toBe("/home/u/Later");
    key({ key: "Escape" });
    fireEvent.click(toolbarButton("Settings"));
    expect(screen.getByTestId("settings-dir").textContent).toBe("/home/u/Later");
    expect(noticeText()).toBeNull();
  });

  it("without settings read, a link the video dialog hands over stays in it until the add dialog can open", async () => {
    fake.fail("get_settings", { code: "storage", message: "no database" });
    fake.answer("list_downloads", []);
    render(<App />);
    await settle();
    fake.emit("video_link", "https://vimeo.com/1");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "To file" }));
    await settle();
    expect(screen.getByTestId("video-link").textContent).toBe("https://vimeo.com/1");
    expect(screen.queryByTestId("add-link")).toBeNull();
    expect(noticeText()).toBe("no database");
    fake.answer("get_settings", settingsView({ defaultDir: "/home/u/Later" }));
    fireEvent.click(screen.getByRole("button", { name: "To file" }));
    await settle();
    expect(screen.queryByTestId("video-link")).toBeNull();
    expect(screen.getByTestId("add-link").textContent).toBe("https://example.com/f.zip");
    expect(screen.getByTestId("add-dir").textContent).toBe("/home/u/Later");
  });

  it("without settings read, the add and settings dialogs stay shut", async () => {
    fake.fail("get_settings", { code: "storage", message: "no database" });
    fake.answer("list_downloads", []);
    render(<App />);
    await settle();
    key({ key: "n", ctrlKey: true });
    await settle();
    fireEvent.click(toolbarButton("Settings"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(noticeText()).toBe("no database");
    expect(document.querySelector(".speed-label")!.textContent).toBe("no limit");
    expect(document.querySelector(".statusbar .muted")!.textContent).toBe("Brastow Downloader");
  });
});

describe("toolbar", () => {
  it.each([
    ["a paused and a downloading row", ["paused", "downloading"], ["Resume", "Pause", "Stop", "Delete"]],
    ["one completed row", ["completed"], ["Folder", "Delete"]],
    ["one canceled row", ["canceled"], ["Resume", "Folder", "Delete"]],
    ["one queued row", ["queued"], ["Pause", "Stop", "Folder", "Delete"]],
  ])("with %s selected, the enabled tools are %j", async (_title, states, enabled) => {
    const rows = states.map((state) => view({ state }));
    await mount(rows);
    for (const d of rows) click(d);
    const tools = ["Resume", "Pause", "Stop", "Folder", "Delete"];
    expect(tools.filter((name) => !(toolbarButton(name) as HTMLButtonElement).disabled)).toEqual(enabled);
    expect(screen.queryByRole("textbox", { name: "Search downloads" })).toBeNull();
    fireEvent.click(toolbarButton("Clear selection"));
    expect(screen.getByRole("searchbox", { name: "Search downloads" })).toBeTruthy();
  });

  it("searching filters the rows; a search that matches nothing says so", async () => {
    const [a, b] = [view({ name: "movie.mp4" }), view({ name: "notes.txt" })];
    await mount([a!, b!]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: " MP4" } });
    expect([...document.querySelectorAll("tbody .file")].map((c) => c.textContent)).toEqual(["movie.mp4"]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zzz" } });
    expect(screen.getByText("Nothing matches this view.")).toBeTruthy();
  });

  it("the view menu counts every view over the whole list", async () => {
    await mount([view({ state: "downloading" }), view({ state: "queued" }), view({ state: "failed" }), view()]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "nothing" } });
    fireEvent.click(screen.getByRole("combobox", { name: "Show" }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "All downloads4",
      "Downloading1",
      "Queued1",
      "Completed1",
      "Stopped1",
    ]);
  });

  it("the extension button's dot shows until it is used; it opens the Browser section", async () => {
    await mount([]);
    const button = toolbarButton("Browser extension: not set up yet");
    expect(button.title).toBe("Set up the browser extension");
    expect(button.querySelector(".attn")).toBeTruthy();
    fireEvent.click(button);
    expect(localStorage.getItem("br-ext-opened")).toBe("1");
    expect(screen.getByTestId("settings-section").textContent).toBe("browser");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(toolbarButton("Browser extension").querySelector(".attn")).toBeNull();
    fireEvent.click(toolbarButton("Settings"));
    expect(screen.getByTestId("settings-section").textContent).toBe("general");
  });

  it("after a save the Settings button opens where the extension button did, with the settings read again", async () => {
    await mount([]);
    fireEvent.click(toolbarButton("Browser extension: not set up yet"));
    fake.answer("get_settings", settingsView({ defaultDir: "/data", extensionSeen: true }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(toolbarButton("Settings"));
    expect(screen.getByTestId("settings-section").textContent).toBe("browser");
    expect(screen.getByTestId("settings-dir").textContent).toBe("/data");
  });

  it.each([
    ["the stored flag", { storage: "1", seen: false }],
    ["the settings", { storage: null, seen: true }],
  ])("no dot once %s say the extension was seen", async (_title, { storage, seen }) => {
    if (storage) localStorage.setItem("br-ext-opened", storage);
    await mount([], settingsView({ extensionSeen: seen }));
    expect(toolbarButton("Browser extension").title).toBe("Browser extension");
  });

  it("the speed label and version come from the settings", async () => {
    await mount([], settingsView({ globalLimit: "2000000", version: "0.19.0" }));
    expect(document.querySelector(".speed-label")!.textContent).toBe("limit 2.0 MB/s");
    expect(document.querySelector(".statusbar .muted")!.textContent).toBe("Brastow Downloader v0.19.0");
  });
});

describe("context menu", () => {
  const entriesState = () =>
    screen.getAllByRole("menuitem").map((e) => `${e.textContent}${(e as HTMLButtonElement).disabled ? " (off)" : ""}`);
  const iconOf = (label: string) => menuEntry(label).querySelector("svg")!.innerHTML;
  const drawn = (name: "check" | "flag") => render(<Icon name={name} />).container.querySelector("svg")!.innerHTML;

  it("with two rows selected, single-row entries are off and every priority shows the flag", async () => {
    const rows = [view({ state: "downloading", priority: "high" }), view({ state: "paused", priority: "high" })];
    await mount(rows);
    for (const d of rows) click(d);
    rightClick(rows[0]!);
    expect(entriesState()).toEqual([
      "Open (off)",
      "Show in folder (off)",
      "Details (off)",
      "Resume",
      "Pause",
      "Stop",
      "Download again",
      "High priority",
      "Normal priority",
      "Low priority",
      "Copy link",
      "DeleteDel",
    ]);
    expect(menuEntry("Delete").className).toBe("danger");
    const flag = drawn("flag");
    expect(["High priority", "Normal priority", "Low priority"].map(iconOf)).toEqual([flag, flag, flag]);
  });

  it("with one completed row, Open is on, the row's priority is checked and Download again is on", async () => {
    const d = view({ state: "completed", priority: "low" });
    await mount([d]);
    rightClick(d);
    expect(entriesState().slice(0, 7)).toEqual([
      "Open",
      "Show in folder",
      "Details",
      "Resume (off)",
      "Pause (off)",
      "Stop (off)",
      "Download again",
    ]);
    expect(iconOf("Low priority")).toBe(drawn("check"));
    expect(iconOf("High priority")).toBe(drawn("flag"));
    fireEvent.click(menuEntry("Open"));
    await settle();
    expect(sent("open_file")).toEqual([{ id: d.id }]);
  });

  it("Download again asks once and restarts only the rows that are not running", async () => {
    const rows = [view({ state: "downloading" }), view({ state: "paused" })];
    await mount(rows);
    for (const d of rows) click(d);
    rightClick(rows[0]!);
    fireEvent.click(menuEntry("Download again"));
    await settle();
    expect(questions).toEqual(["Discard the partly downloaded data and start again?"]);
    expect(sent("restart_download")).toEqual([{ id: rows[1]!.id }]);
  });

  it("a priority goes to every selected row; Copy link writes their links one a line", async () => {
    const rows = [view({ state: "queued" }), view({ state: "completed" })];
    await mount(rows);
    for (const d of rows) click(d);
    rightClick(rows[1]!);
    fireEvent.click(menuEntry("High priority"));
    await settle();
    expect(sent("set_priority")).toEqual(rows.map((d) => ({ id: d.id, priority: "high" })));
    rightClick(rows[1]!);
    fireEvent.click(menuEntry("Copy link"));
    await settle();
    expect(clipboard).toEqual([`${rows[0]!.url}\n${rows[1]!.url}`]);
  });

  it("a clipboard that refuses the link says so", async () => {
    const d = view();
    await mount([d]);
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError")) },
    });
    rightClick(d);
    fireEvent.click(menuEntry("Copy link"));
    await settle();
    expect(noticeText()).toBe("Write permission denied.");
  });

  it("Details shows the row's live item, and a details failure becomes the notice", async () => {
    const d = view({ state: "downloading" });
    await mount([d]);
    rightClick(d);
    fireEvent.click(menuEntry("Details"));
    expect(screen.getByTestId("details-live").textContent).toBe("(none)");
    fake.emit("download_progress", { items: [item(d.id, { received: "77" })], totalSpeed: 0, active: 1 });
    await settle();
    expect(screen.getByTestId("details-live").textContent).toBe("77");
    fireEvent.click(screen.getByRole("button", { name: "Fail" }));
    expect(noticeText()).toBe("could not set the limit");
  });
});

describe("table", () => {
  it("the keys move the active row, which they select alone; a deleted active row leaves its place active", async () => {
    const rows = [view(), view(), view()];
    await mount(rows);
    const grid = screen.getByRole("grid", { name: "Downloads" });
    const active = () => grid.getAttribute("aria-activedescendant");
    grid.focus();
    expect(active()).toBeNull();
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    expect([active(), selectedNames()]).toEqual([`row-${rows[0]!.id}`, [rows[0]!.name]]);
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    expect([active(), selectedNames()]).toEqual([`row-${rows[1]!.id}`, [rows[1]!.name]]);
    // Held keys are left to the window.
    fireEvent.keyDown(grid, { key: "ArrowDown", shiftKey: true });
    expect(active()).toBe(`row-${rows[1]!.id}`);

    fake.answer("list_downloads", [rows[0], rows[2]]);
    key({ key: "Delete" });
    await settle();
    expect(sent("remove_history")).toEqual([{ ids: [rows[1]!.id] }]);
    expect([active(), selectedNames()]).toEqual([`row-${rows[2]!.id}`, []]);
    fireEvent.keyDown(grid, { key: "ArrowUp" });
    expect([active(), selectedNames()]).toEqual([`row-${rows[0]!.id}`, [rows[0]!.name]]);
    expect(document.activeElement).toBe(grid);
  });

  it("an empty list offers to add a download", async () => {
    await mount([]);
    expect(screen.getByText("No downloads yet.")).toBeTruthy();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("a header click sorts by its column, a second click turns it round", async () => {
    const small = view({ total: "10", name: "small" });
    const big = view({ total: "9999", name: "big" });
    await mount([small, big]);
    const order = () => [...document.querySelectorAll("tbody .file")].map((c) => c.textContent);
    const sortOf = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) }).closest("th")!.getAttribute("aria-sort");
    expect([sortOf("Date"), sortOf("Size"), sortOf("Status")]).toEqual(["descending", "none", "none"]);
    expect(order()).toEqual(["small", "big"]);
    fireEvent.click(screen.getByRole("button", { name: /^Size/ }));
    expect([sortOf("Date"), sortOf("Size")]).toEqual(["none", "descending"]);
    expect(order()).toEqual(["big", "small"]);
    fireEvent.click(screen.getByRole("button", { name: /^Size/ }));
    expect(sortOf("Size")).toBe("ascending");
    expect(order()).toEqual(["small", "big"]);
  });

  it("draws a row's cells from its view", async () => {
    const d = view({
      name: "linux.tar.gz",
      host: "cdn.kernel.org",
      state: "failed",
      reason: "server answered 404",
      total: "2000",
      durable: "500",
      createdAt: Date.UTC(2024, 4, 3, 7, 5),
    });
    await mount([d]);
    const row = rowOf(d);
    expect(row.dataset.state).toBe("failed");
    expect(row.cells[1]!.textContent).toBe("3 May 09:05");
    expect(row.querySelector(".tag")!.className).toBe("tag tag-archive");
    expect(row.querySelector(".host")!.textContent).toBe("GZcdn.kernel.org");
    expect(row.querySelector(".file")!.getAttribute("title")).toBe("linux.tar.gz");
    expect(row.cells[3]!.textContent).toBe("500 B / 2.0 KB");
    const bar = within(row).getByRole("progressbar", { name: "linux.tar.gz progress" });
    expect([bar.className, bar.getAttribute("aria-valuenow")]).toEqual(["bar state-failed", "25"]);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("25%");
    expect(row.querySelector(".badge")!.getAttribute("title")).toBe("server answered 404");
    expect(row.querySelector(".sub")!.textContent).toBe("server answered 404");
  });

  it("the Date column follows the days of a window that stays open", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    // Europe/Berlin: 23:50 on 10 January.
    vi.setSystemTime(Date.UTC(2025, 0, 10, 22, 50));
    const d = view({ createdAt: Date.UTC(2025, 0, 10, 22, 40) });
    await mount([d]);
    const date = () => rowOf(d).cells[1]!.textContent;
    expect(date()).toBe("23:40");
    await settle(9 * 60_000);
    expect(date()).toBe("23:40");
    await settle(2 * 60_000);
    expect(date()).toBe("Yesterday 23:40");
    // A computer that slept through the next midnight: its timers fire late, and the column
    // catches up within a minute of waking.
    vi.setSystemTime(Date.UTC(2025, 0, 12, 8));
    await settle(60_000);
    expect(date()).toBe("10 Jan 23:40");
    expect(sent("list_downloads")).toHaveLength(1);
  });

  it("the Date column follows a change of the system's time zone within a minute", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    // 13:00 in Berlin, 07:00 in New York, on 10 January.
    vi.setSystemTime(Date.UTC(2025, 0, 10, 12));
    const d = view({ createdAt: Date.UTC(2025, 0, 10, 11, 40) });
    await mount([d]);
    const date = () => [rowOf(d).cells[1]!.textContent, rowOf(d).cells[1]!.title];
    expect(date()).toEqual(["12:40", "10/01/2025, 12:40:00"]);
    try {
      process.env.TZ = "America/New_York";
      await settle(60_000);
      expect(date()).toEqual(["06:40", "10/01/2025, 06:40:00"]);
    } finally {
      process.env.TZ = "Europe/Berlin";
    }
  });

  // The page's engine keeps the zone it read first; the native side names the system's, at
  // load and at each change, and the dates move at once.
  it("the dates follow the zone the native side names", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    // 13:00 in Berlin, 21:00 in Tokyo, 07:00 in New York, on 10 January.
    vi.setSystemTime(Date.UTC(2025, 0, 10, 12));
    const d = view({ createdAt: Date.UTC(2025, 0, 9, 22, 40) });
    fake.answer("time_zone", "Asia/Tokyo");
    try {
      await mount([d]);
      const date = () => [rowOf(d).cells[1]!.textContent, rowOf(d).cells[1]!.title];
      expect(date()).toEqual(["07:40", "10/01/2025, 07:40:00"]);
      fake.emit("time_zone", "America/New_York");
      await settle();
      expect(date()).toEqual(["Yesterday 17:40", "09/01/2025, 17:40:00"]);
      // A zone without a name: the page's own again.
      fake.emit("time_zone", null);
      await settle();
      expect(date()).toEqual(["Yesterday 23:40", "09/01/2025, 23:40:00"]);
    } finally {
      setTimeZone(null);
    }
  });

  it("a change of zone heard before the answer to the first ask wins", async () => {
    let answer: (zone: string) => void = () => {};
    fake.respond("time_zone", () => new Promise((resolve) => (answer = resolve)));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(Date.UTC(2025, 0, 10, 12));
    const d = view({ createdAt: Date.UTC(2025, 0, 10, 11, 40) });
    try {
      await mount([d]);
      fake.emit("time_zone", "America/New_York");
      answer("Asia/Tokyo");
      await settle();
      expect(rowOf(d).cells[1]!.textContent).toBe("06:40");
    } finally {
      setTimeZone(null);
    }
  });

  it("shows names and reasons as text", async () => {
    const name = '<img src=x onerror="window.__ran=1">';
    await mount([view({ name, state: "failed", reason: "<b>bold</b>" })]);
    expect(document.querySelector("tbody img, tbody b")).toBeNull();
    expect(screen.getByText(name).tagName).toBe("SPAN");
  });
});
