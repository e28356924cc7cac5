// The list window from the keyboard in chromium: a dialog keeps the focus to itself and hears
// Escape wherever the focus is, controls that change under the focus keep it, and a dialog that
// draws nothing yet leaves the keys to the list.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { answer, screenshotPath } from "./harness";
import { download } from "./fixtures";
import { calls, listWindowSuite, still } from "./list-window";

const { openList } = listWindowSuite();

// What has the focus, by its accessible name as far as the tests need it: "body" when nothing.
const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return "body";
    const label = (element as HTMLInputElement).labels?.[0]?.textContent?.trim();
    return element.getAttribute("aria-label") || label || element.textContent?.trim() || element.tagName;
  });

// Whether the focus is inside the dialog drawn last.
const inTopDialog = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll("[role=dialog]")].at(-1)?.contains(document.activeElement) ?? false);

// Presses Tab (or Shift+Tab) as often as given; the focus must stay inside the top dialog
// after each. Gives what it visited.
async function tabRound(page: Page, presses: number, key = "Tab"): Promise<Set<string>> {
  const visited = new Set<string>();
  for (let i = 0; i < presses; i += 1) {
    await page.keyboard.press(key);
    expect(await inTopDialog(page), `${key} ${i + 1} left the dialog for ${await focused(page)}`).toBe(true);
    visited.add(await focused(page));
  }
  return visited;
}

const dialogCount = (page: Page) => page.locator("[role=dialog]").count();

describe("a dialog holds the keyboard", () => {
  it("Tab and Shift+Tab go round inside the Add dialog; the rows behind cannot be reached", async () => {
    const list = [download(1, { state: "paused", name: "old.iso" })];
    const page = await openList({ list });
    page.on("dialog", (dialog) => void dialog.accept());
    await page.getByRole("button", { name: "Add download" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Add download" }).waitFor();
    expect(await focused(page)).toBe("Links one per line");

    const forward = await tabRound(page, 14);
    const backward = await tabRound(page, 14, "Shift+Tab");
    for (const visited of [forward, backward]) {
      expect([...visited]).toEqual(expect.arrayContaining(["Links one per line", "Save to", "Browse…", "Add paused (start later)", "Cancel"]));
    }
    const behind = await page.evaluate(() => {
      const remove = document.querySelector<HTMLButtonElement>('button[aria-label="Delete old.iso"]')!;
      remove.focus();
      return { focused: document.activeElement === remove, inert: remove.closest("[inert]") !== null };
    });
    expect(behind).toEqual({ focused: false, inert: true });
    await page.keyboard.press("Enter");
    await page.screenshot({ path: screenshotPath("keys-add-dialog-over-list") });

    await page.keyboard.press("Escape");
    expect(await dialogCount(page)).toBe(0);
    expect(await focused(page)).toBe("Add download");
    expect(await page.locator("[inert]").count()).toBe(0);
    expect(await calls(page, "remove_history")).toEqual([]);
    await page.context().close();
  });

  it("Escape closes it after a click on its padding has sent the focus to the page", async () => {
    const page = await openList();
    await page.getByRole("button", { name: "Add download" }).click();
    const dialog = page.getByRole("dialog", { name: "Add download" });
    await dialog.waitFor();
    await dialog.click({ position: { x: 6, y: 6 } });
    expect(await focused(page)).toBe("body");
    await page.keyboard.press("Escape");
    expect(await dialogCount(page)).toBe(0);
    await page.context().close();
  });

  it("Escape and Tab still work once Install video tools has gone from under the focus", async () => {
    const page = await openList({
      answers: {
        clipboard_link: { ok: true, value: "https://www.youtube.com/watch?v=aaa" },
        media_status: { ok: true, value: false },
        media_install: "pending",
      },
    });
    await page.getByRole("button", { name: "Add download" }).click();
    const install = page.getByRole("button", { name: "Install video tools" });
    await install.waitFor();
    await install.focus();
    await page.keyboard.press("Enter");
    await page.locator(".install-progress").waitFor();
    expect(await focused(page)).toBe("body");
    // The link field is off while installing: Cancel is the only stop left.
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe("Cancel");
    await page.keyboard.press("Shift+Tab");
    expect(await focused(page)).toBe("Cancel");
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.keyboard.press("Escape");
    expect(await dialogCount(page)).toBe(0);
    await page.context().close();
  });

  it("over another dialog only the top one takes Tab; closing it gives the focus back to the one under it", async () => {
    const page = await openList();
    await page.getByRole("button", { name: "Settings" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await page.getByRole("button", { name: "Downloads", exact: true }).focus();
    await page.keyboard.press("Control+n");
    await page.getByRole("dialog", { name: "Add download" }).waitFor();
    await tabRound(page, 12);
    expect(await page.getByRole("dialog", { name: "Settings" }).evaluate((d) => d.closest("[inert]") !== null)).toBe(true);

    await page.keyboard.press("Escape");
    expect(await dialogCount(page)).toBe(1);
    expect(await focused(page)).toBe("Downloads");
    await page.keyboard.press("Escape");
    expect(await dialogCount(page)).toBe(0);
    expect(await focused(page)).toBe("Settings");
    await page.context().close();
  });
});

describe("the focus stays where the control it was on is replaced", () => {
  it("Enter on a row's Pause leaves it on the Resume in its place, and back", async () => {
    const running = download(1, { state: "downloading", name: "big.iso", finalPath: null });
    const page = await openList({ list: [running] });
    await page.getByRole("button", { name: "Pause big.iso" }).focus();
    await answer(page, "list_downloads", { ok: true, value: [{ ...running, state: "paused" }] });
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toBe("Resume big.iso");
    await answer(page, "list_downloads", { ok: true, value: [{ ...running, state: "queued" }] });
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toBe("Pause big.iso");
    expect(await calls(page, "pause_download")).toEqual([{ id: running.id }]);
    expect(await calls(page, "resume_download")).toEqual([{ id: running.id }]);
    await page.context().close();
  });

  it("adding from the empty list's button leaves it on the new row", async () => {
    const page = await openList({ list: [] });
    await page.getByRole("button", { name: "Add a download" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Add download" }).waitFor();
    await page.keyboard.type("https://files.example.com/pub/new.zip");
    await answer(page, "list_downloads", { ok: true, value: [download(1, { name: "new.zip", state: "queued" })] });
    await page.getByRole("button", { name: "Download", exact: true }).click();
    await page.waitForSelector("tbody tr[data-state]");
    await expect.poll(() => focused(page)).toBe("Select new.zip");
    await page.context().close();
  });
});

describe("a dialog that has drawn nothing yet", () => {
  it("leaves Delete to the list, and Escape drops it before it clears the selection", async () => {
    const row = download(1, { state: "paused", name: "old.iso" });
    const page = await openList({ list: [row], answers: { get_details: "pending" } });
    const questions: string[] = [];
    page.on("dialog", (dialog) => {
      questions.push(dialog.message());
      void dialog.dismiss();
    });
    await page.click("td.name", { button: "right" });
    await page.click(".context-menu >> text=Details");
    await still(page);
    expect(await dialogCount(page)).toBe(0);
    await page.keyboard.press("Delete");
    await expect.poll(() => questions).toEqual(["Delete 1 download? The file is permanently deleted from your PC."]);
    await page.keyboard.press("Escape");
    expect(await page.locator(".sel-count").textContent()).toBe("1 selected");
    await page.keyboard.press("Escape");
    expect(await page.locator(".sel-count").count()).toBe(0);
    // The dropped dialog does not come back when its answer does.
    await answer(page, "get_details", { ok: true, value: { download: row, resumable: true, segments: [] } });
    await page.waitForTimeout(1500);
    expect(await dialogCount(page)).toBe(0);
    await page.context().close();
  });
});

describe("a long list from the keyboard", () => {
  // The row the table names as active, whether it is drawn in view below the header, and what
  // holds the focus and the selection.
  const activeRow = (page: Page) =>
    page.evaluate(() => {
      const grid = document.querySelector<HTMLElement>("[role=grid]")!;
      const id = grid.getAttribute("aria-activedescendant");
      const row = id === null ? null : document.getElementById(id);
      const wrap = grid.closest(".table-wrap")!.getBoundingClientRect();
      const head = grid.querySelector("thead")!.getBoundingClientRect().height;
      const box = row?.getBoundingClientRect();
      return {
        name: row?.querySelector(".file")?.textContent ?? null,
        inView: box !== undefined && box.top >= wrap.top + head - 1 && box.bottom <= wrap.bottom + 1,
        focused: document.activeElement === grid,
        selected: [...document.querySelectorAll("tbody tr.selected .file")].map((cell) => cell.textContent),
      };
    });
  const index = (name: string | null) => Number(/^file-(\d+)\.zip$/.exec(name ?? "")?.[1] ?? NaN);

  it("moves through 10,000 rows with PageDown, End, Home and the arrows, and Delete acts on the row shown", async () => {
    const list = Array.from({ length: 10_000 }, (_, i) => download(i + 1, { state: "paused" }));
    const page = await openList({ list });
    const questions: string[] = [];
    page.on("dialog", (dialog) => {
      questions.push(dialog.message());
      void dialog.accept();
    });
    await page.click("tbody tr[data-state] td.name");
    const shownAt = async (name: string) => {
      const now = await activeRow(page);
      expect(now).toEqual({ name, inView: true, focused: true, selected: [name] });
    };
    await shownAt("file-1.zip");

    let at = 1;
    for (let press = 0; press < 20; press += 1) {
      await page.keyboard.press("PageDown");
      const now = await activeRow(page);
      expect(index(now.name), `PageDown ${press + 1}`).toBeGreaterThan(at);
      at = index(now.name);
      await shownAt(now.name!);
    }
    await page.keyboard.press("ArrowDown");
    await shownAt(`file-${at + 1}.zip`);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await shownAt(`file-${at - 1}.zip`);

    await page.keyboard.press("End");
    await shownAt("file-10000.zip");
    await page.screenshot({ path: screenshotPath("keys-long-list-end") });
    await page.keyboard.press("Home");
    await shownAt("file-1.zip");

    // Scrolled far away by the wheel, the next key starts from the active row again.
    await page.mouse.move(500, 300);
    await page.mouse.wheel(0, 40_000);
    await expect.poll(async () => (await activeRow(page)).name).toBeNull();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await shownAt("file-3.zip");

    await page.keyboard.press("Delete");
    await expect.poll(() => calls(page, "remove_history")).toEqual([{ ids: [list[2]!.id] }]);
    expect(questions).toEqual(["Delete 1 download? The file is permanently deleted from your PC."]);
    await page.context().close();
  });
});
