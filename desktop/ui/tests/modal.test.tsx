import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Modal } from "../src/Modal";

// A window with a button that opens the dialog and a key handler of its own, as the list has.
function Window({ onClose, onWindowKey }: { onClose: () => void; onWindowKey: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div onKeyDown={onWindowKey}>
      <button onClick={() => setOpen(true)}>Open</button>
      {open && (
        <Modal
          title="Add download"
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        >
          <p>Links</p>
          <button disabled>Busy</button>
          <textarea aria-label="Links" />
          <button>Add</button>
        </Modal>
      )}
    </div>
  );
}

function openDialog() {
  const onClose = vi.fn();
  const onWindowKey = vi.fn();
  render(<Window onClose={onClose} onWindowKey={onWindowKey} />);
  const opener = screen.getByRole("button", { name: "Open" });
  opener.focus();
  fireEvent.click(opener);
  return { onClose, onWindowKey, opener, dialog: screen.getByRole("dialog") };
}

describe("Modal", () => {
  it("is a labelled modal dialog whose heading names it", () => {
    const { dialog } = openDialog();
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.getAttribute("aria-label")).toBe("Add download");
    expect(dialog.className).toBe("modal");
    expect(dialog.firstElementChild?.outerHTML).toBe("<h2>Add download</h2>");
  });

  it("moves the focus to its first usable control, and back to the opener when it closes", () => {
    const { opener } = openDialog();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Links" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it.each([
    ["a press on the backdrop", "backdrop", 1],
    ["a press inside the dialog", "dialog", 0],
    ["a press on a control", "control", 0],
  ])("%s: onClose called %i times", (_label, where, count) => {
    const { onClose, dialog } = openDialog();
    const target =
      where === "backdrop" ? dialog.parentElement! : where === "dialog" ? dialog : screen.getByText("Add");
    fireEvent.mouseDown(target);
    expect(onClose).toHaveBeenCalledTimes(count);
  });

  it("a press inside that is released on the backdrop does not close", () => {
    const { onClose, dialog } = openDialog();
    fireEvent.mouseDown(screen.getByRole("textbox"));
    fireEvent.mouseUp(dialog.parentElement!);
    fireEvent.click(dialog.parentElement!);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("keeps Escape from the window behind it, and lets other keys through", () => {
    const { onClose, onWindowKey } = openDialog();
    const field = screen.getByRole("textbox");
    fireEvent.keyDown(field, { key: "a" });
    expect(onWindowKey).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(field, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onWindowKey).toHaveBeenCalledTimes(1);
  });

  it("Escape closes it when the focus has fallen to the page", () => {
    const { onClose, onWindowKey } = openDialog();
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onWindowKey).not.toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Tab from the page's body goes to the dialog's first stop, Shift+Tab to its last", () => {
    openDialog();
    (document.activeElement as HTMLElement).blur();
    expect(fireEvent.keyDown(document.body, { key: "Tab" })).toBe(false);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Links" }));
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Add" }));
    // From the last stop on to the first, and back.
    expect(fireEvent.keyDown(document.activeElement!, { key: "Tab" })).toBe(false);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Links" }));
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Add" }));
  });

  it("makes the rest of the page inert, the dialogs under it too, until each closes", () => {
    function Stack() {
      const [open, setOpen] = useState(2);
      return (
        <>
          <button>Behind</button>
          {open >= 1 && (
            <Modal title="Settings" onClose={() => setOpen(0)}>
              <button>In settings</button>
            </Modal>
          )}
          {open >= 2 && (
            <Modal title="Add download" onClose={() => setOpen(1)}>
              <button>In add</button>
            </Modal>
          )}
        </>
      );
    }
    render(<Stack />);
    const inert = () =>
      ["Behind", "In settings", "In add"].filter((name) =>
        screen.queryByRole("button", { name })?.closest("[inert]"),
      );
    expect(inert()).toEqual(["Behind", "In settings"]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "In add" }));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(inert()).toEqual(["Behind"]);
    // The focus was in the lower dialog when the upper one opened, so it goes back there.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "In settings" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(inert()).toEqual([]);
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
  });

  it("the wide frame keeps its heading for screen readers only", () => {
    render(
      <Modal title="Settings" onClose={() => {}} wide>
        <nav />
      </Modal>,
    );
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    expect(dialog.className).toBe("modal wide");
    expect(screen.getByRole("heading", { name: "Settings" }).className).toBe("sr-only");
  });
});
