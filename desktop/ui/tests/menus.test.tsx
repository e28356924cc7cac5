import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ContextMenu, type MenuEntry } from "../src/ContextMenu";
import { ViewMenu } from "../src/ViewMenu";

afterEach(() => vi.restoreAllMocks());

const options = [
  { id: "all", label: "All downloads", count: 5, color: "var(--muted)" },
  { id: "active", label: "Downloading", count: 1, color: "var(--st-active)" },
  { id: "queued", label: "Queued", count: 2, color: "var(--st-queued)" },
];

function Views({ onWindowKey }: { onWindowKey?: () => void }) {
  const [value, setValue] = useState("queued");
  return (
    <div onKeyDown={onWindowKey}>
      <ViewMenu value={value} options={options} onChange={setValue} />
      <button>Elsewhere</button>
    </div>
  );
}

// A select-only combobox: named after the list it opens, its value the current view.
const trigger = () => screen.getByRole("combobox", { name: "Show" });
const highlighted = () => document.querySelector(".view-list .active")?.textContent;

describe("ViewMenu", () => {
  it("shows the current view with its count, and opens on the current one", () => {
    render(<Views />);
    expect(trigger().textContent).toBe("Queued2");
    expect(trigger().getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(trigger());
    expect(trigger().getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("listbox", { name: "Show" })).toBeTruthy();
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("Queued2");
    expect(highlighted()).toBe("Queued2");
    // The focus stays on the trigger, which names the highlighted option and the list.
    const active = document.querySelector(".view-list .active")!;
    expect(trigger().getAttribute("aria-activedescendant")).toBe(active.id);
    expect(trigger().getAttribute("aria-controls")).toBe(screen.getByRole("listbox").id);
  });

  it("moves the highlight with wrapping, chooses with Enter, and opens again on the chosen view", () => {
    render(<Views />);
    fireEvent.keyDown(trigger(), { key: "ArrowDown" });
    expect(highlighted()).toBe("Queued2");
    fireEvent.keyDown(trigger(), { key: "ArrowDown" });
    expect(highlighted()).toBe("All downloads5");
    fireEvent.keyDown(trigger(), { key: "ArrowUp" });
    expect(highlighted()).toBe("Queued2");
    fireEvent.keyDown(trigger(), { key: "ArrowDown" });
    fireEvent.keyDown(trigger(), { key: "ArrowDown" });
    expect(highlighted()).toBe("Downloading1");
    fireEvent.keyDown(trigger(), { key: " " });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(trigger().textContent).toBe("Downloading1");
    fireEvent.keyDown(trigger(), { key: "ArrowDown" });
    fireEvent.keyDown(trigger(), { key: "ArrowUp" });
    fireEvent.keyDown(trigger(), { key: "Escape" });
    fireEvent.keyDown(trigger(), { key: "Enter" });
    expect(highlighted()).toBe("Downloading1");
  });

  it("keeps Escape from the window, and only while open", () => {
    const onWindowKey = vi.fn();
    render(<Views onWindowKey={onWindowKey} />);
    fireEvent.click(trigger());
    fireEvent.keyDown(trigger(), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onWindowKey).not.toHaveBeenCalled();
    fireEvent.keyDown(trigger(), { key: "Escape" });
    expect(onWindowKey).toHaveBeenCalledTimes(1);
  });

  it("highlights under the pointer, keeps the focus on the trigger and chooses on click", () => {
    render(<Views />);
    trigger().focus();
    fireEvent.click(trigger());
    const all = screen.getByRole("option", { name: /All downloads/ });
    fireEvent.mouseMove(all);
    expect(highlighted()).toBe("All downloads5");
    expect(fireEvent.mouseDown(all)).toBe(false);
    fireEvent.click(all);
    expect(trigger().textContent).toBe("All downloads5");
    expect(document.activeElement).toBe(trigger());
  });

  it("closes without a choice on a press outside", () => {
    render(<Views />);
    fireEvent.click(trigger());
    fireEvent.mouseDown(screen.getByRole("button", { name: "Elsewhere" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(trigger().textContent).toBe("Queued2");
  });

  it("shows the first view when the value matches none", () => {
    render(<ViewMenu value="gone" options={options} onChange={() => {}} />);
    expect(trigger().textContent).toBe("All downloads5");
  });
});

function entries(log: string[]): MenuEntry[] {
  const item = (label: string, disabled = false): MenuEntry => ({
    kind: "item",
    icon: "open",
    label,
    disabled,
    onSelect: () => log.push(`select ${label}`),
  });
  return [item("Open", true), item("Show in folder"), { kind: "separator" }, item("Resume"), item("Pause", true), item("Delete")];
}

function openMenu({ x = 10, y = 10, onWindowKey = () => {} } = {}) {
  const log: string[] = [];
  const onClose = vi.fn(() => log.push("close"));
  render(
    <div onKeyDown={onWindowKey}>
      <button>Outside</button>
      <ContextMenu x={x} y={y} items={entries(log)} onClose={onClose} />
    </div>,
  );
  return { log, onClose };
}

const focusedLabel = () => document.activeElement?.textContent;

describe("ContextMenu", () => {
  it("draws entries and separators, and focuses the first enabled entry", () => {
    openMenu();
    expect(screen.getAllByRole("menuitem").map((e) => [e.textContent, (e as HTMLButtonElement).disabled])).toEqual([
      ["Open", true],
      ["Show in folder", false],
      ["Resume", false],
      ["Pause", true],
      ["Delete", false],
    ]);
    expect(screen.getAllByRole("separator")).toHaveLength(1);
    expect(focusedLabel()).toBe("Show in folder");
  });

  it("moves among enabled entries with the arrows, wrapping at both ends", () => {
    openMenu();
    const steps = ["ArrowUp", "ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown"].map((key) => {
      expect(fireEvent.keyDown(document.activeElement!, { key })).toBe(false);
      return focusedLabel();
    });
    expect(steps).toEqual(["Delete", "Show in folder", "Resume", "Delete", "Show in folder"]);
  });

  it("closes before it runs the chosen entry, and ignores disabled ones", () => {
    const { log } = openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Pause" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Resume" }));
    expect(log).toEqual(["close", "select Resume"]);
  });

  it.each<[string, (outside: HTMLElement) => void]>([
    ["Escape, which the window does not see", () => fireEvent.keyDown(document.activeElement!, { key: "Escape" })],
    ["a press outside", (outside) => fireEvent.mouseDown(outside)],
    ["a wheel turned outside", (outside) => fireEvent.wheel(outside)],
    ["the window losing focus", () => fireEvent.blur(window)],
  ])("closes on %s", (_title, act) => {
    const onWindowKey = vi.fn();
    const { onClose } = openMenu({ onWindowKey });
    act(screen.getByRole("button", { name: "Outside" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onWindowKey).not.toHaveBeenCalled();
  });

  it("stays open for a press or a wheel inside, and lets Delete reach the window", () => {
    const onWindowKey = vi.fn();
    const { onClose } = openMenu({ onWindowKey });
    fireEvent.mouseDown(screen.getByRole("menuitem", { name: "Resume" }));
    fireEvent.wheel(screen.getByRole("menuitem", { name: "Resume" }));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document.activeElement!, { key: "Delete" });
    expect(onWindowKey).toHaveBeenCalledTimes(1);
  });

  it("is kept inside the window, 4 px from its edges", () => {
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(230);
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(300);
    const { innerWidth, innerHeight } = window;
    openMenu({ x: innerWidth - 10, y: innerHeight - 20 });
    const menu = screen.getByRole("menu");
    expect([menu.style.left, menu.style.top]).toEqual([`${innerWidth - 234}px`, `${innerHeight - 304}px`]);
  });

  it("gives the focus back to where it was when it goes", () => {
    const log: string[] = [];
    const { rerender } = render(<button>Before</button>);
    screen.getByRole("button", { name: "Before" }).focus();
    rerender(
      <>
        <button>Before</button>
        <ContextMenu x={1} y={1} items={entries(log)} onClose={() => {}} />
      </>,
    );
    expect(focusedLabel()).toBe("Show in folder");
    rerender(<button>Before</button>);
    expect(focusedLabel()).toBe("Before");
  });
});
