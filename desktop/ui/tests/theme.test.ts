import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as fake from "./fake-transport";

vi.mock("../src/transport", () => import("./fake-transport"));

const { applyTheme, readTheme } = await import("../src/theme");
const { prepareDocument, toastId } = await import("../src/boot");

const root = document.documentElement;

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  root.removeAttribute("data-theme");
  root.className = "";
  window.location.hash = "";
});

afterEach(() => vi.restoreAllMocks());

function storageFails(method: "getItem" | "setItem") {
  vi.spyOn(Storage.prototype, method).mockImplementation(() => {
    throw new DOMException("denied", "SecurityError");
  });
}

describe("readTheme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["Dark", "system"],
    [" dark", "system"],
    ["", "system"],
    ["sepia", "system"],
  ])("stored %j reads as %s", (stored, expected) => {
    localStorage.setItem("br-theme", stored);
    expect(readTheme()).toBe(expected);
  });

  it("reads system with nothing stored, or a storage that cannot be read", () => {
    expect(readTheme()).toBe("system");
    localStorage.setItem("br-theme", "dark");
    storageFails("getItem");
    expect(readTheme()).toBe("system");
  });
});

describe("applyTheme", () => {
  it.each([
    ["light", "light", "light"],
    ["dark", "dark", "dark"],
    ["system", null, null],
  ] as const)("%s: attribute %j, window theme %j", async (choice, attribute, windowTheme) => {
    root.setAttribute("data-theme", "dark");
    applyTheme(choice);
    expect(root.getAttribute("data-theme")).toBe(attribute);
    expect(localStorage.getItem("br-theme")).toBe(choice);
    await Promise.resolve();
    expect(fake.calls).toEqual([{ cmd: "frame:window.set_theme", args: { theme: windowTheme } }]);
  });

  it("still applies when the storage refuses and the window cannot change", async () => {
    storageFails("setItem");
    fake.fail("frame:window.set_theme", "Command frame:window.set_theme not allowed by ACL");
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    applyTheme("dark");
    await new Promise((resolve) => setTimeout(resolve, 0));
    process.off("unhandledRejection", unhandled);
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe("boot", () => {
  it.each([
    ["#toast=0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e", "0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e"],
    ["#toast=a=b", "a=b"],
    ["#toast=", ""],
    ["#toast", null],
    ["#Toast=x", null],
    ["#x#toast=y", null],
    ["", null],
  ])("toastId(%j) is %j", (hash, expected) => {
    expect(toastId(hash)).toBe(expected);
  });

  it("a first start applies and stores system, and draws the main window", () => {
    expect(prepareDocument()).toBeNull();
    expect(localStorage.getItem("br-theme")).toBe("system");
    expect(root.hasAttribute("data-theme")).toBe(false);
    expect(root.classList.contains("toast-mode")).toBe(false);
  });

  it("a toast window applies the stored theme and turns transparent", () => {
    localStorage.setItem("br-theme", "dark");
    window.location.hash = "#toast=abc";
    expect(prepareDocument()).toBe("abc");
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(root.classList.contains("toast-mode")).toBe(true);
  });
});
