// A progress event draws again only the rows whose live item it carries; a list reload keeps
// the rows whose view did not change.
import { act, render } from "@testing-library/react";
import { Profiler } from "react";
import { beforeEach, expect, it, vi } from "vitest";
import * as fake from "./fake-transport";
import { item, settingsView, view } from "./fixtures";
import type { DownloadView, ProgressItem } from "../src/types";

vi.mock("../src/transport", () => import("./fake-transport"));
vi.mock("../src/downloads", async (original) => {
  const real = await original<typeof import("../src/downloads")>();
  return { ...real, rowFigures: vi.fn(real.rowFigures) };
});

const { App } = await import("../src/App");
const { rowFigures } = await import("../src/downloads");

beforeEach(() => fake.reset());

const settle = () => act(async () => {});
const drawnIds = () => vi.mocked(rowFigures).mock.calls.map(([d]) => d.id);

// The window over `list`.
async function mount(list: DownloadView[]) {
  fake.answer("list_downloads", list);
  fake.answer("get_settings", settingsView());
  const rendered = render(<App />);
  await settle();
  return rendered;
}

// The window over `list`, with the commits React makes of it counted.
async function mountCounted(list: DownloadView[]) {
  fake.answer("list_downloads", list);
  fake.answer("get_settings", settingsView());
  const commits = vi.fn();
  render(
    <Profiler id="app" onRender={commits}>
      <App />
    </Profiler>,
  );
  await settle();
  return commits;
}

it("draws only the rows a progress event or a reload changes", async () => {
  const running = [view({ state: "downloading" }), view({ state: "downloading" })];
  const resting = Array.from({ length: 10 }, () => view({ state: "completed" }));
  const list = [...running, ...resting];
  fake.answer("list_downloads", list);
  fake.answer("get_settings", settingsView());
  render(<App />);
  await settle();
  expect(new Set(drawnIds())).toEqual(new Set(list.map((d) => d.id)));

  for (let tick = 1; tick <= 3; tick += 1) {
    vi.mocked(rowFigures).mockClear();
    fake.emit("download_progress", {
      items: running.map((d) => item(d.id, { received: String(tick * 100), speed: tick * 10 })),
      totalSpeed: tick * 20,
      active: 2,
    });
    await settle();
    expect(drawnIds().sort()).toEqual(running.map((d) => d.id).sort());
  }

  // The next reload brings new objects: only the row whose view changed is drawn again, and
  // the one that stopped being live.
  vi.mocked(rowFigures).mockClear();
  const changed = { ...resting[0]!, state: "paused" };
  fake.answer("list_downloads", structuredClone([...running, changed, ...resting.slice(1)]));
  fake.emit("download_handoff", { ids: [], name: null, count: 0 });
  await settle();
  expect(drawnIds()).toEqual([changed.id]);
});

// Each report carries every running download; a row is drawn again only when its own figures
// moved, and a report that moves nothing draws nothing at all.
it("draws only the rows whose figures a progress event changes", async () => {
  const running = [view({ state: "downloading" }), view({ state: "downloading" })];
  const commits = await mountCounted([...running, view({ state: "completed" })]);
  const [first, second] = running.map((d) => d.id) as [string, string];
  const report = (a: Partial<ProgressItem>, b: Partial<ProgressItem>) => ({
    items: [item(first, { received: "100", speed: 10, ...a }), item(second, { received: "500", speed: 50, ...b })],
    totalSpeed: 60,
    active: 2,
  });
  fake.emit("download_progress", report({}, {}));
  await settle();

  const cases: [string, Partial<ProgressItem>, Partial<ProgressItem>, string[]][] = [
    ["the same figures again", {}, {}, []],
    ["one row's bytes", { received: "200" }, {}, [first]],
    ["the other row's speed", { received: "200" }, { speed: 55 }, [second]],
    ["one row's connections and protocol", { received: "200", workers: 4, http3: true }, { speed: 55 }, [first]],
    ["nothing once more", { received: "200", workers: 4, http3: true }, { speed: 55 }, []],
  ];
  for (const [what, a, b, drawn] of cases) {
    vi.mocked(rowFigures).mockClear();
    fake.emit("download_progress", report(a, b));
    await settle();
    expect(drawnIds(), what).toEqual(drawn);
  }
  // Once the window has settled on those figures, a report of them commits nothing at all.
  commits.mockClear();
  fake.emit("download_progress", report({ received: "200", workers: 4, http3: true }, { speed: 55 }));
  await settle();
  expect(commits).not.toHaveBeenCalled();

  // A download that stops running leaves the report: its row is drawn without live figures.
  vi.mocked(rowFigures).mockClear();
  fake.emit("download_progress", { items: [item(first, { received: "200", speed: 10, workers: 4, http3: true })], totalSpeed: 10, active: 1 });
  await settle();
  expect(drawnIds()).toEqual([second]);
});

// With nothing running the native side still reports every 250 ms; an idle window that lives
// for days in the tray must not draw anything for those reports.
it("draws nothing for the empty reports of an idle list", async () => {
  const commits = await mountCounted([view({ state: "completed" }), view({ state: "paused" })]);
  commits.mockClear();
  for (let tick = 0; tick < 3; tick += 1) {
    fake.emit("download_progress", { items: [], totalSpeed: 0, active: 0 });
    await settle();
  }
  expect(commits).not.toHaveBeenCalled();
});

// A tick that moves a download by less than half a per cent (a fraction of the bar's pixel)
// leaves its fill's width as it was: the bar is not drawn again, and no transition starts.
it("moves a running row's fill in steps of half a per cent", async () => {
  const running = view({ state: "downloading", total: "1000000", durable: "0" });
  const { container } = await mount([running]);
  const fill = () => container.querySelector<HTMLElement>("tbody .fill")!.style.width;
  const cases: [string, string][] = [
    ["100000", "10%"],
    ["103000", "10%"],
    ["104999", "10%"],
    ["105000", "10.5%"],
    ["123456", "12%"],
    ["999999", "99.5%"],
    ["1000000", "100%"],
  ];
  for (const [received, width] of cases) {
    fake.emit("download_progress", { items: [item(running.id, { received, total: "1000000" })], totalSpeed: 0, active: 1 });
    await settle();
    expect(fill(), received).toBe(width);
  }
});

// A window in the tray or minimized draws nothing for the reports it gets; shown again, it draws
// the last of them.
it("holds the reports that come while the document is hidden and draws the last one when shown", async () => {
  const running = view({ state: "downloading", total: "1000000", durable: "0" });
  const commits = await mountCounted([running]);
  const report = (received: string) => ({ items: [item(running.id, { received, total: "1000000" })], totalSpeed: 0, active: 1 });
  const setVisibility = (state: DocumentVisibilityState) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  try {
    setVisibility("hidden");
    await settle();
    commits.mockClear();
    vi.mocked(rowFigures).mockClear();
    for (const received of ["100000", "200000", "300000"]) {
      fake.emit("download_progress", report(received));
      await settle();
    }
    expect(commits).not.toHaveBeenCalled();
    expect(drawnIds()).toEqual([]);

    setVisibility("visible");
    await settle();
    expect(drawnIds()).toEqual([running.id]);
    expect(document.querySelector("tbody .pct")!.textContent).toBe("30%");
  } finally {
    setVisibility("visible");
  }
});

// A report the window shows is drawn in the same task that brings it, with the downloading
// badges' pulse step beside it: one frame for both. Only a report with running downloads
// steps the pulse, and a hidden window's reports do not.
it("draws a report at once, with a step of the badges' pulse", async () => {
  const running = view({ state: "downloading", total: "1000000", durable: "0" });
  const { container } = await mount([running]);
  const root = container.querySelector<HTMLElement>(".app")!;
  const percent = () => container.querySelector("tbody .pct")!.textContent;
  const steps: string[] = [];
  const report = (received: string) => ({ items: [item(running.id, { received, total: "1000000" })], totalSpeed: 0, active: 1 });
  for (const received of ["100000", "200000", "200000", "300000", "400000", "500000", "600000"]) {
    fake.emit("download_progress", report(received));
    expect(percent(), "drawn before anything else runs").toBe(`${Number(received) / 10000}%`);
    steps.push(root.dataset.pulse!);
  }
  // Six steps a cycle, one a report, whether the figures moved or not.
  const start = Number(steps[0]);
  expect(steps).toEqual([0, 1, 2, 3, 4, 5, 6].map((n) => String((start + n) % 6)));

  const before = root.dataset.pulse;
  fake.emit("download_progress", { items: [], totalSpeed: 0, active: 0 });
  expect(root.dataset.pulse, "nothing running").toBe(before);
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  try {
    fake.emit("download_progress", report("700000"));
    expect(root.dataset.pulse, "hidden").toBe(before);
  } finally {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
  }
  await settle();
});

// A tick changes the text and attributes of the cells whose figures moved, in the rows that
// moved, and nothing else: no element is made anew, no other row or cell is touched.
it("changes only the moved cells of the moved rows at a tick", async () => {
  const [first, second] = [view({ state: "downloading", total: "1000000" }), view({ state: "downloading", total: "1000000" })];
  const { container } = await mount([first, second, view({ state: "completed" })]);
  const report = (a: Partial<ProgressItem>, b: Partial<ProgressItem>) => ({
    items: [item(first.id, { received: "100000", total: "1000000", speed: 1000, ...a }), item(second.id, { received: "500000", total: "1000000", speed: 5000, ...b })],
    totalSpeed: 6000,
    active: 2,
  });
  fake.emit("download_progress", report({}, {}));
  await settle();

  const tbody = container.querySelector("tbody")!;
  const cases: [string, Partial<ProgressItem>, string[]][] = [
    ["a byte more: no figure shown moves", { received: "100001" }, []],
    ["bytes: the size, the bar, its percent and the time left", { received: "150000" }, ["col-size", "col-progress", "col-state"]],
    ["speed: the status and the time left", { received: "150000", speed: 2000 }, ["col-state"]],
    ["connections: the line under the badge", { received: "150000", speed: 2000, workers: 4 }, ["col-state"]],
  ];
  for (const [what, moved, cells] of cases) {
    const records: MutationRecord[] = [];
    const observer = new MutationObserver((seen) => records.push(...seen));
    observer.observe(tbody, { subtree: true, childList: true, characterData: true, attributes: true });
    fake.emit("download_progress", report(moved, {}));
    await settle();
    records.push(...observer.takeRecords());
    observer.disconnect();
    const touched = (node: Node) => (node instanceof Element ? node : node.parentElement)!;
    expect(records.filter((r) => r.type === "childList").map((r) => r.target.nodeName), what).toEqual([]);
    expect(new Set(records.map((r) => touched(r.target).closest("tr")!.id)), what).toEqual(new Set(cells.length ? [`row-${first.id}`] : []));
    expect(new Set(records.map((r) => touched(r.target).closest("td")!.className)), what).toEqual(new Set(cells));
  }
});

// A bar that live progress moves takes each tick's width at once, in the tick's own frame; a
// move that the list brings (a reload, a completion) keeps the fill's eased transition.
it("eases only the fill moves that the list brings", async () => {
  const running = view({ state: "downloading", total: "1000000", durable: "100000" });
  const { container } = await mount([running]);
  const fill = () => container.querySelector<HTMLElement>("tbody .fill")!.style;
  expect([fill().width, fill().transition]).toEqual(["10%", ""]);
  fake.emit("download_progress", { items: [item(running.id, { received: "300000", total: "1000000" })], totalSpeed: 0, active: 1 });
  await settle();
  expect([fill().width, fill().transition]).toEqual(["30%", "none"]);
  // Paused elsewhere: the reload shows its stored bytes, and the next report lets its live
  // figures go.
  fake.answer("list_downloads", [{ ...running, state: "paused", durable: "600000" }]);
  fake.emit("download_handoff", { ids: [], name: null, count: 0 });
  await settle();
  fake.emit("download_progress", { items: [], totalSpeed: 0, active: 0 });
  await settle();
  expect([fill().width, fill().transition]).toEqual(["60%", ""]);
});
