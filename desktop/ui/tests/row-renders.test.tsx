// A progress event draws again only the rows whose live item it carries; a list reload keeps
// the rows whose view did not change.
import { act, render } from "@testing-library/react";
import { Profiler } from "react";
import { beforeEach, expect, it, vi } from "vitest";
import * as fake from "./fake-transport";
import { item, settingsView, view } from "./fixtures";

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

// With nothing running the native side still reports every 250 ms; an idle window that lives
// for days in the tray must not draw anything for those reports.
it("draws nothing for the empty reports of an idle list", async () => {
  fake.answer("list_downloads", [view({ state: "completed" }), view({ state: "paused" })]);
  fake.answer("get_settings", settingsView());
  const commits = vi.fn();
  render(
    <Profiler id="app" onRender={commits}>
      <App />
    </Profiler>,
  );
  await settle();
  commits.mockClear();
  for (let tick = 0; tick < 3; tick += 1) {
    fake.emit("download_progress", { items: [], totalSpeed: 0, active: 0 });
    await settle();
  }
  expect(commits).not.toHaveBeenCalled();
});
