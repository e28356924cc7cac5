// The list window in chromium with the stand-in for the native side: layout, menus at the
// window's edges, the browser's own confirmation box and clipboard, long lists, and names that
// look like markup.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { answer, emit, observed, screenshotPath } from "./harness";
import { download, sampleList } from "./fixtures";
import { calls, listWindowSuite, still } from "./list-window";

const { openList, suite } = listWindowSuite();

const running = sampleList()[0]!;
const progress = {
  items: [{ id: running.id, received: "250000000", total: running.total, speed: 8_200_000, workers: 4, http3: false, waitingUntil: null }],
  totalSpeed: 8_200_000,
  active: 1,
};

describe("look", () => {
  it.each([
    ["light", 1100],
    ["dark", 1100],
    ["light", 740],
    ["dark", 740],
  ] as const)("the %s list at %i px (screenshots)", async (theme, width) => {
    const page = await openList({ theme, width });
    await emit(page, "download_progress", progress);
    await emit(page, "update_status", { state: "downloading", version: "0.20.0", message: null });
    await still(page);
    await page.screenshot({ path: screenshotPath(`list-${theme}-${width}`) });

    await page.click(`tr[data-state="paused"] td.name`);
    await page.click(`tr[data-state="failed"] td.name`);
    await page.hover(`tr[data-state="completed"] td.name`);
    await still(page);
    await page.screenshot({ path: screenshotPath(`list-${theme}-${width}-selected`) });

    await page.click(`tr[data-state="failed"] td.name`, { button: "right" });
    await still(page);
    await page.screenshot({ path: screenshotPath(`list-${theme}-${width}-menu`) });
    expect((await observed(page)).violations).toEqual([]);
    await page.context().close();
  });

  it("the view menu, open (screenshot)", async () => {
    const page = await openList({ theme: "dark" });
    await page.click(".view-trigger");
    await page.keyboard.press("ArrowDown");
    await still(page);
    await page.screenshot({ path: screenshotPath("list-dark-view-menu") });
    await page.context().close();
  });

  it("an empty list (screenshot)", async () => {
    const page = await openList({ list: [], theme: "dark" });
    await page.waitForSelector(".empty button");
    await page.screenshot({ path: screenshotPath("list-dark-empty") });
    await page.context().close();
  });

  it.each([
    [740, ["none", "none"], 0],
    [1100, ["table-cell", "table-cell"], 5],
  ])("at %i px Date and Size are %j; the selection tools show %i words", async (width, display, words) => {
    const page = await openList({ width });
    const shown = await page.evaluate(() =>
      [".downloads th.col-date", ".downloads th.col-size"].map((s) => getComputedStyle(document.querySelector(s)!).display),
    );
    expect(shown).toEqual(display);
    expect((await page.locator(".search").boundingBox())!.width).toBe(260);
    await page.click(`tr[data-state="paused"] td.name`);
    const tools = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>(".toolbar button:has(> .word)")].map((b) => ({
        width: b.getBoundingClientRect().width,
        height: b.getBoundingClientRect().height,
        word: b.querySelector<HTMLElement>(".word")!.getBoundingClientRect().width > 1,
        name: b.textContent,
      })),
    );
    expect(tools.map((t) => t.name)).toEqual(["Resume", "Pause", "Stop", "Folder", "Delete"]);
    expect(tools.filter((t) => t.word)).toHaveLength(words);
    if (words === 0) expect(tools.every((t) => t.width === 32 && t.height === 32)).toBe(true);
    // Nothing in the toolbar leaves the window.
    const right = await page.evaluate(() =>
      Math.max(...[...document.querySelectorAll(".toolbar > *")].map((e) => e.getBoundingClientRect().right)),
    );
    expect(right).toBeLessThanOrEqual(width - 14);
    await page.context().close();
  });

  // An arriving row's first cell at moments of its glow (its background colours), and when the
  // glow ends.
  const glowAt = (page: Page, moments: number[]) =>
    page.evaluate((times) => {
      const cell = document.querySelector<HTMLElement>("tbody tr.arriving td")!;
      const animation = cell.getAnimations()[0]!;
      animation.pause();
      return {
        end: Math.round(Number(animation.effect!.getComputedTiming().endTime)),
        colours: times.map((ms) => {
          animation.currentTime = ms;
          return getComputedStyle(cell).backgroundColor;
        }),
      };
    }, moments);

  it("an arriving row glows to the soft accent and back, 1.2 s each time, three times", async () => {
    const page = await openList();
    const arriving = sampleList()[4]!;
    await emit(page, "download_handoff", { ids: [arriving.id], name: arriving.name, count: 1 });
    await page.waitForSelector("tbody tr.arriving");
    // The glow's alpha at moments of its run: 0 clear and 1 the full soft accent.
    const { end, colours } = await glowAt(page, [0, 600, 1200, 1800, 2400, 3000, 3590]);
    const alphas = colours.map((colour) => {
      const parts = colour.match(/[\d.]+/g)!.map(Number);
      return Math.round((parts.length === 4 ? parts[3]! : 1) * 100) / 100;
    });
    expect({ end, alphas }).toEqual({ end: 3600, alphas: [0, 1, 0, 1, 0, 1, 0] });
    await page.context().close();
  });

  it("an arriving row that is selected keeps its highlight all through the glow", async () => {
    const page = await openList();
    const arriving = sampleList()[4]!;
    await page.click(`tr[data-state="completed"] td.name`);
    await page.mouse.move(1, 1);
    await emit(page, "download_handoff", { ids: [arriving.id], name: arriving.name, count: 1 });
    await page.waitForSelector("tbody tr.arriving.selected");
    const { colours } = await glowAt(page, [0, 300, 600, 900, 1200, 2400, 3590]);
    const selected = await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.style.backgroundColor = "var(--accent-soft)";
      document.body.append(probe);
      return getComputedStyle(probe).backgroundColor;
    });
    expect(new Set(colours)).toEqual(new Set([selected]));
    await page.context().close();
  });

  it("every row has one height, with or without a line under its badge", async () => {
    const page = await openList();
    await emit(page, "download_progress", progress);
    await still(page);
    const heights = await page.evaluate(() =>
      [...document.querySelectorAll("tbody tr[data-state]")].map((r) => r.getBoundingClientRect().height),
    );
    expect(new Set(heights), JSON.stringify(heights)).toHaveProperty("size", 1);
    await page.context().close();
  });
});

// Each frame of an animation is a repaint of the window, drawn on the processor: the endless
// ones move in a few held frames a cycle, and none moves while the document is hidden.
describe("motion", () => {
  // The frames of one cycle of the animation that `animated` runs: how often the look of `drawn`
  // changes from one 5 ms step of the cycle to the next, the step back to the cycle's start
  // included.
  const framesOf = (page: Page, animated: string, drawn: string, property: string) =>
    page.evaluate(
      ([clock, shown, name]) => {
        const animation = document.querySelector<HTMLElement>(clock)!.getAnimations()[0]!;
        const element = document.querySelector<HTMLElement>(shown)!;
        animation.pause();
        const length = Number(animation.effect!.getComputedTiming().duration);
        const looks: string[] = [];
        for (let at = 0; at < length; at += 5) {
          animation.currentTime = at;
          const style = getComputedStyle(element);
          looks.push(`${style.getPropertyValue(name)} ${style.opacity}`);
        }
        return looks.filter((look, index) => look !== looks[(index + looks.length - 1) % looks.length]).length;
      },
      [animated, drawn, property] as const,
    );

  it.each([["the reminder dot's pulse", 4, ".attn", ".attn", "transform"]] as const)(
    "%s takes %i frames a cycle", async (_what, frames, animated, drawn, property) => {
    const page = await openList();
    expect(await framesOf(page, animated, drawn, property)).toBe(frames);
    await page.context().close();
  },
  );

  // The pulse steps with the reports the window shows, four a second: it moves only in the
  // frames that the reports' figures draw, never between them, and every downloading badge
  // takes the same step, also one that began later.
  it("downloading badges step their pulse together at each report, six steps a cycle", async () => {
    const page = await openList();
    const list = sampleList();
    list[2] = { ...list[2]!, state: "downloading", reason: null };
    await answer(page, "list_downloads", { ok: true, value: list });
    await emit(page, "download_state_changed", {});
    await page.waitForFunction(() => document.querySelectorAll(".badge.state-downloading svg").length === 2);
    const lookOfIcons = () =>
      page.evaluate(() =>
        [...document.querySelectorAll<SVGElement>(".badge.state-downloading svg")].map((icon) => {
          const style = getComputedStyle(icon);
          return `${style.opacity} ${style.transform}`;
        }),
      );
    const looks: string[][] = [];
    for (let report = 0; report < 7; report++) {
      await emit(page, "download_progress", progress);
      looks.push(await lookOfIcons());
    }
    expect(looks.filter(([first, second]) => first !== second)).toEqual([]);
    const cycle = looks.map(([first]) => first!);
    expect(cycle[6]).toBe(cycle[0]);
    // Full, down to 68 % and to 35 % (for two steps), and back: four changes a cycle.
    expect(new Set(cycle.slice(0, 6))).toEqual(new Set(["1 none", "0.68 matrix(0.85, 0, 0, 0.85, 0, 0)", "0.35 matrix(0.7, 0, 0, 0.7, 0, 0)"]));
    expect(cycle.slice(0, 6).filter((look, at) => look !== cycle[at + 1])).toHaveLength(4);
    // Between reports nothing moves.
    expect(await page.evaluate(() => document.querySelector(".badge.state-downloading")!.getAnimations({ subtree: true }).length)).toBe(0);
    await page.waitForTimeout(400);
    expect(await lookOfIcons()).toEqual(looks[6]);
    await page.context().close();
  });

  it("with reduced motion a downloading badge's icon holds still through the reports", async () => {
    const page = await openList({ reducedMotion: "reduce" });
    const looks = new Set<string>();
    for (let report = 0; report < 6; report++) {
      await emit(page, "download_progress", progress);
      looks.add(await page.evaluate(() => getComputedStyle(document.querySelector(".badge.state-downloading svg")!).opacity));
    }
    expect(looks).toEqual(new Set(["1"]));
    await page.context().close();
  });

  it.each([
    ["a spinner's turn", 8, "spinner", "transform"],
    ["a placeholder's shimmer", 6, "skel line", "background-position"],
  ] as const)("%s takes %i frames a cycle", async (_what, frames, className, property) => {
    const page = await openList();
    await page.evaluate((name) => {
      const element = document.createElement("span");
      element.className = name;
      element.id = "probe";
      document.body.append(element);
    }, className);
    expect(await framesOf(page, "#probe", "#probe", property)).toBe(frames);
    await page.context().close();
  });

  it("a fill that the list moves eases in three frames, the first at once; one a report moves jumps", async () => {
    const page = await openList();
    const looks = await page.evaluate(() => {
      const fill = document.querySelector<HTMLElement>("tr[data-state=downloading] .fill")!;
      const before = fill.getBoundingClientRect().width;
      fill.style.width = "90%";
      const transition = fill.getAnimations()[0]!;
      transition.pause();
      const widths = new Set<number>();
      for (let at = 0; at < 450; at += 5) {
        transition.currentTime = at;
        widths.add(Math.round(fill.getBoundingClientRect().width));
      }
      transition.currentTime = 0;
      return { before: Math.round(before), first: Math.round(fill.getBoundingClientRect().width), count: widths.size };
    });
    expect(looks.count).toBe(3);
    expect(looks.first).toBeGreaterThan(looks.before);

    // Moved by a report, the bar takes the tick's width in the tick's own frame.
    await emit(page, "download_progress", progress);
    expect(
      await page.evaluate(() => document.querySelector<HTMLElement>("tr[data-state=downloading] .fill")!.getAnimations().length),
    ).toBe(0);
    await page.context().close();
  });

  it("stops every endless animation while the document is hidden, and goes on when it shows", async () => {
    const page = await openList();
    await page.waitForSelector(".attn");
    const setHidden = (hidden: boolean) =>
      page.evaluate((now) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (now ? "hidden" : "visible") });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    const endless = () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((animation) => animation.effect?.getTiming().iterations === Infinity)
          .map((animation) => animation.playState),
      );
    const transitions = () =>
      page.evaluate(() => document.getAnimations().filter((animation) => animation instanceof CSSTransition).length);

    const percent = page.locator("tr[data-state=downloading] .pct");
    const pulse = () => page.evaluate(() => document.querySelector<HTMLElement>(".app")!.dataset.pulse);
    expect(await endless()).toEqual(["running"]);
    const pulseBefore = await pulse();
    await setHidden(true);
    expect(await endless()).toEqual(["paused"]);
    // A report while hidden is held, not drawn; a bar that changes meanwhile takes its width
    // without a transition to run.
    await emit(page, "download_progress", progress);
    expect(await percent.textContent()).toBe("32%");
    await page.evaluate(() => {
      document.querySelector<HTMLElement>("tr[data-state=downloading] .fill")!.style.width = "90%";
    });
    expect(await transitions()).toBe(0);
    expect(await pulse(), "the badges' pulse does not step").toBe(pulseBefore);

    await setHidden(false);
    expect(await endless()).toEqual(["running"]);
    expect(await percent.textContent()).toBe("38%");
    await page.context().close();
  });
});

describe("context menu", () => {
  it("opened at the window's bottom-right corner stays inside it, focus on its first enabled entry", async () => {
    const width = 900;
    const height = 600;
    const list = Array.from({ length: 12 }, (_, i) => download(i + 1, { state: "paused" }));
    const page = await openList({ list, width, height });
    // The last row that shows, right-clicked a pixel inside the window's corner.
    await page.mouse.click(width - 2, height - 40, { button: "right" });
    await still(page);
    const menu = await page.locator(".context-menu").boundingBox();
    expect(menu).not.toBeNull();
    expect(menu!.x + menu!.width).toBeCloseTo(width - 4, 0);
    expect(menu!.y + menu!.height).toBeCloseTo(height - 4, 0);
    expect(menu!.x).toBeGreaterThanOrEqual(4);
    expect(menu!.y).toBeGreaterThanOrEqual(4);
    // One paused row: Open is off, so the focus starts on Show in folder.
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Show in folder");
    await page.keyboard.press("ArrowUp");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("DeleteDel");
    await page.screenshot({ path: screenshotPath("list-menu-corner") });
    await page.mouse.wheel(0, 200);
    await expect.poll(() => page.locator(".context-menu").count()).toBe(0);
    await page.context().close();
  });

  it("Delete from the menu asks in the browser's own box; Copy link reaches the clipboard", async () => {
    const list = [download(1, { state: "paused", name: "old.iso" }), download(2, { state: "completed" })];
    const page = await openList({ list });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.server.origin });
    const questions: string[] = [];
    page.on("dialog", (dialog) => {
      questions.push(`${dialog.type()}: ${dialog.message()}`);
      void dialog.accept();
    });
    await page.click(`tr[data-state="paused"] td.name`, { button: "right" });
    await page.click(".context-menu >> text=Copy link");
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(list[0]!.url);
    await page.click(`tr[data-state="paused"] td.name`, { button: "right" });
    await page.keyboard.press("Delete");
    await expect.poll(() => calls(page, "remove_history")).toEqual([{ ids: [list[0]!.id] }]);
    expect(questions).toEqual(["confirm: Delete 1 download? The file is permanently deleted from your PC."]);
    await page.context().close();
  });
});

describe("the Date column", () => {
  // 15:00 on 20 March 2025 in the browser's zone (UTC).
  const now = Date.UTC(2025, 2, 20, 15);
  const at = (day: number, month: number, hour: number, year = 2025) => Date.UTC(year, month, day, hour, 48);
  // Today, yesterday, the days before, and the 28th of every month of last year, at a morning
  // and an evening time: every width a date of the column can take in these languages.
  const times = [
    at(20, 2, 10),
    at(19, 2, 22),
    at(19, 2, 10),
    at(17, 2, 22),
    at(14, 2, 9),
    ...Array.from({ length: 12 }, (_, month) => [at(28, month, 22, 2024), at(28, month, 10, 2024)]).flat(),
  ];
  const samples = sampleList();
  // The samples' own ids for the first eight, so that the running one takes its progress.
  const list = times.map((createdAt, i) => ({ ...samples[i % samples.length]!, id: download(i + 1).id, createdAt }));

  it.each([
    ["en-US", "Yesterday 10:48 PM"],
    ["en-GB", "Yesterday 22:48"],
    ["de-DE", "Yesterday 22:48"],
  ])("shows whole dates in %s at the narrowest width that has the column", async (locale, yesterday) => {
    const page = await openList({ list, locale, timezoneId: "UTC", now, width: 860, height: 2200 });
    const cells = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>("tbody td.col-date")].map((cell) => ({
        text: cell.textContent,
        cut: cell.scrollWidth > cell.clientWidth,
      })),
    );
    expect(cells).toHaveLength(times.length);
    expect(cells[1]!.text).toBe(yesterday);
    expect(cells.filter((cell) => cell.cut)).toEqual([]);
    if (locale === "en-US") {
      await page.setViewportSize({ width: 860, height: 700 });
      await emit(page, "download_progress", progress);
      await still(page);
      await page.screenshot({ path: screenshotPath("list-dates-en-US-860") });
    }
    await page.context().close();
  });
});

describe("keys", () => {
  it("reach the window from a fresh start and after a click on a row", async () => {
    const page = await openList();
    await page.keyboard.press("Control+n");
    await expect.poll(() => calls(page, "clipboard_link")).toHaveLength(1);
    await page.waitForSelector("[role=dialog]");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator("[role=dialog]").count()).toBe(0);
    await page.click(`tr[data-state="completed"] td.name`);
    expect(await page.locator(".sel-count").textContent()).toBe("1 selected");
    await page.keyboard.press("Escape");
    expect(await page.locator(".sel-count").count()).toBe(0);
    await page.context().close();
  });

  it("keep working once the toolbar button that had the focus is gone", async () => {
    const list = sampleList();
    const page = await openList({ list });
    page.on("dialog", (dialog) => void dialog.accept());
    await page.click(`tr[data-state="paused"] td.name`);
    const rest = list.filter((d) => d.state !== "paused");
    await answer(page, "list_downloads", { ok: true, value: rest });
    await page.click(".toolbar button.danger");
    await expect.poll(() => page.locator(".sel-count").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await page.keyboard.press("Control+n");
    await expect.poll(() => calls(page, "clipboard_link")).toHaveLength(1);
    await page.waitForSelector("[role=dialog]");
    await page.context().close();
  });
});

describe("a long list", () => {
  const count = 3000;
  const list = Array.from({ length: count }, (_, i) =>
    download(i + 1, { state: i % 3 === 0 ? "paused" : "completed", name: `part-${String(i + 1).padStart(4, "0")}.bin` }),
  );

  it("draws only the rows near the scrolled-to part, with a scroll bar for all of them", async () => {
    const page = await openList({ list, height: 700 });
    const drawn = () => page.evaluate(() => document.querySelectorAll("tbody tr[data-state]").length);
    expect(await drawn()).toBeLessThan(40);
    const sizes = await page.evaluate(() => {
      const wrap = document.querySelector(".table-wrap")!;
      const row = document.querySelector("tbody tr[data-state]")!.getBoundingClientRect().height;
      return { scroll: wrap.scrollHeight, row };
    });
    expect(sizes.scroll).toBeGreaterThan(count * sizes.row);
    expect(sizes.scroll).toBeLessThan((count + 2) * sizes.row);

    // Scrolled to the end: the oldest rows are there and the view is full, with no entry
    // animation for rows only scrolled into view.
    await page.evaluate(() => document.querySelector(".table-wrap")!.scrollTo(0, 1e9));
    await page.waitForSelector("text=part-3000.bin");
    expect(await drawn()).toBeLessThan(40);
    expect(await page.locator("tbody tr.entering").count()).toBe(0);
    const last = await page.locator("tr:has-text('part-3000.bin')").boundingBox();
    expect(last!.y + last!.height).toBeLessThanOrEqual(700 - 28 + 1);
    expect(last!.y + last!.height).toBeGreaterThan(700 - 28 - 5);

    // In the middle, every pixel of the table area shows a drawn row.
    await page.evaluate(() => document.querySelector(".table-wrap")!.scrollTo(0, 70_000));
    await still(page);
    const covered = await page.evaluate(() => {
      const wrap = document.querySelector(".table-wrap")!.getBoundingClientRect();
      const rows = [...document.querySelectorAll("tbody tr[data-state]")].map((r) => r.getBoundingClientRect());
      return rows.some((r) => r.top <= wrap.top + 40) && rows.some((r) => r.bottom >= wrap.bottom);
    });
    expect(covered).toBe(true);
    await page.screenshot({ path: screenshotPath("list-long-middle") });

    // Select all takes every visible row, drawn or not.
    await page.evaluate(() => document.querySelector(".table-wrap")!.scrollTo(0, 0));
    await page.click("th.col-check input");
    expect(await page.locator(".sel-count").textContent()).toBe(`${count} selected`);
    await page.context().close();
  });

  it("a delete of all of them is one call, and the window shows that it is at work until it is answered", async () => {
    const page = await openList({ list, answers: { remove_history: "pending" } });
    page.on("dialog", (dialog) => void dialog.accept());
    await page.click("th.col-check input");
    await page.keyboard.press("Delete");
    const note = page.locator(".busy-note");
    await expect.poll(() => note.evaluate((element) => getComputedStyle(element).opacity)).toBe("1");
    expect(await note.textContent()).toBe(`Deleting ${count} downloads…`);
    expect(await page.getByRole("button", { name: "Delete", exact: true }).isDisabled()).toBe(true);
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".app")!).cursor)).toBe("progress");
    await page.screenshot({ path: screenshotPath("list-deleting") });
    expect(await calls(page, "remove_history")).toEqual([{ ids: list.map((d) => d.id) }]);
    await page.context().close();
  });
});

describe("names that look like markup", () => {
  it("are shown as text: nothing runs and the policy is never tested", async () => {
    const name = '<img src=x onerror="window.__ran=1">';
    const list = [download(1, { name, state: "failed", reason: '<script>window.__ran=2</script>' })];
    const page = await openList({ list });
    await page.click("td.name", { button: "right" });
    await page.click(".context-menu >> text=Details");
    await emit(page, "download_handoff", { ids: [list[0]!.id], name, count: 1 });
    await still(page);
    expect(await page.locator(".file").textContent()).toBe(name);
    expect(await page.locator(".sub").textContent()).toBe('<script>window.__ran=2</script>');
    expect(await page.evaluate(() => document.querySelectorAll("#root img, #root script").length)).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran ?? null)).toBeNull();
    expect((await observed(page)).violations).toEqual([]);
    await page.context().close();
  });
});
