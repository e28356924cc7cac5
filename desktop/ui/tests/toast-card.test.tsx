import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { DownloadDetails, DownloadView } from "../src/types";
import { pass, useFakeClock } from "./fake-clock";
import * as fake from "./fake-transport";
import { view } from "./fixtures";

vi.mock("../src/transport", () => import("./fake-transport"));

const { ToastCard, ToastWindow, toastFolder, typeBadge } = await import("../src/ToastCard");

const id = "0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e";

useFakeClock();

function finished(overrides: Partial<DownloadView> = {}): DownloadDetails {
  return {
    download: view({
      id,
      name: "holiday.webm",
      finalPath: "/home/u/Downloads/Video/holiday.webm",
      total: "48200000",
      ...overrides,
    }),
    resumable: false,
    segments: [],
  };
}


async function show(answer: DownloadDetails | null = finished()) {
  if (answer) fake.answer("get_details", answer);
  const view = render(<ToastCard id={id} />);
  await pass();
  return view;
}

const closes = () => fake.calls.filter((call) => call.cmd === "frame:window.close").length;
const commands = () => fake.calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith("frame:"));
const count = () => document.querySelector(".toast-count")?.textContent;
const card = () => screen.getByRole("dialog", { name: "Download complete" });

describe("typeBadge and toastFolder", () => {
  it.each([
    ["holiday.webm", "WEBM"],
    ["src.tar.gz", "GZ"],
    ["disk.appimage", "APPI"],
    ["README", null],
    ["ends-with-a-dot.", null],
    ["a.7z", "7Z"],
  ])("%s shows the badge %j", (name, badge) => {
    expect(typeBadge(name)).toBe(badge);
  });

  it.each([
    ["/home/u/Downloads/Video/a.webm", "/home/u/Downloads", "/home/u/Downloads/Video"],
    ["C:\\Users\\u\\Downloads\\a.webm", "C:\\Users\\u", "C:\\Users\\u\\Downloads"],
    ["/a.webm", "/home/u", "/"],
    [null, "/home/u/Downloads", "/home/u/Downloads"],
  ])("final path %j with the folder %j shows %j", (finalPath, destDir, folder) => {
    expect(toastFolder(view({ finalPath, destDir }))).toBe(folder);
  });
});

describe("ToastCard", () => {
  it("draws nothing until the download is read, then names it with its size and folder", async () => {
    let release!: () => void;
    fake.respond("get_details", () => new Promise((done) => (release = () => done(finished()))));
    const { container } = await show(null);
    expect(container.innerHTML).toBe("");
    release();
    await pass();
    expect(fake.calls[0]).toEqual({ cmd: "get_details", args: { id } });
    expect(card().querySelector(".toast-name")!.textContent).toBe("holiday.webm");
    expect(card().querySelector(".toast-ext")!.textContent).toBe("WEBM");
    expect(screen.getByTitle("/home/u/Downloads/Video").textContent).toBe("48.2 MB · /home/u/Downloads/Video");
  });

  it("comes up without the focus, and Open takes it once the user moves into the toast", async () => {
    await show();
    // The user is typing in another window: nothing here has the focus, and a focus loss
    // that comes before any focus does not close the toast.
    expect(document.activeElement).toBe(document.body);
    fireEvent.blur(window);
    await pass();
    expect(closes()).toBe(0);
    fireEvent.focus(window);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open" }));
    fireEvent.blur(window);
    await pass();
    expect(closes()).toBe(1);
    expect(commands()).toEqual(["get_details"]);
  });

  it("keeps the button the user clicked into the toast, and focuses Open when the focus came before the card", async () => {
    await show();
    const folder = screen.getByRole("button", { name: "Show in folder" });
    folder.focus();
    fireEvent.focus(window);
    expect(document.activeElement).toBe(folder);
    cleanup();

    let release!: () => void;
    fake.respond("get_details", () => new Promise((done) => (release = () => done(finished()))));
    await show(null);
    fireEvent.focus(window);
    release();
    await pass();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open" }));
  });

  it("shows a dash for a missing size, no badge without an extension, and the folder without a file", async () => {
    await show(finished({ name: "README", total: null, finalPath: null, destDir: "/srv/in" }));
    expect(card().querySelector(".toast-meta")!.textContent).toBe("— · /srv/in");
    expect(card().querySelector(".toast-ext")).toBeNull();
  });

  it("counts down from 12s and closes on the twelfth tick", async () => {
    await show();
    const seen = [count()];
    for (let tick = 1; tick <= 11; tick += 1) {
      await pass(1000);
      seen.push(count());
    }
    expect(seen).toEqual(["12s", "11s", "10s", "9s", "8s", "7s", "6s", "5s", "4s", "3s", "2s", "1s"]);
    expect(closes()).toBe(0);
    await pass(1000);
    expect(closes()).toBe(1);
    await pass(5000);
    expect(closes()).toBe(1);
    expect(commands()).toEqual(["get_details"]);
  });

  it("skips the ticks while the pointer is over the card", async () => {
    await show();
    await pass(3000);
    fireEvent.pointerOver(card());
    await pass(5000);
    expect(count()).toBe("9s");
    fireEvent.pointerOut(card());
    await pass(8000);
    expect(closes()).toBe(0);
    await pass(1000);
    // Five ticks spent hovering: 17 seconds after the start.
    expect(closes()).toBe(1);
  });

  it.each([
    [
      "losing the focus the user gave it",
      () => {
        fireEvent.focus(window);
        fireEvent.blur(window);
      },
    ],
    ["Escape", () => fireEvent.keyDown(document.body, { key: "Escape" })],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
  ])("%s closes it at once", async (_label, act) => {
    await show();
    act();
    await pass();
    expect(closes()).toBe(1);
    expect(commands()).toEqual(["get_details"]);
  });

  it("a refused close says so, and the next tick, the close button, Escape and focus loss try again", async () => {
    fake.fail("frame:window.close", "the window cannot close now");
    await show();
    await pass(12_000);
    expect(closes()).toBe(1);
    expect(screen.getByRole("alert").textContent).toBe("This window could not close: the window cannot close now");
    await pass(1000);
    expect(closes()).toBe(2);
    fireEvent.focus(window);
    for (const act of [
      () => fireEvent.click(screen.getByRole("button", { name: "Close" })),
      () => fireEvent.keyDown(document.body, { key: "Escape" }),
      () => fireEvent.blur(window),
    ]) {
      const before = closes();
      act();
      await pass();
      expect(closes()).toBe(before + 1);
    }
    fake.answer("frame:window.close", null);
    await pass(1000);
    const closed = closes();
    await pass(3000);
    expect(closes()).toBe(closed);
  });

  it("another key does not close it", async () => {
    await show();
    fireEvent.keyDown(document.body, { key: "Enter" });
    await pass();
    expect(closes()).toBe(0);
  });

  it("a download that cannot be read closes the window at once, without drawing", async () => {
    fake.fail("get_details", { code: "not_found", message: `no download with id ${id}` });
    const { container } = await show(null);
    expect(closes()).toBe(1);
    expect(container.innerHTML).toBe("");
  });

  it.each([
    ["Open", "open_file", null],
    ["Open", "open_file", { code: "missing", message: "the file was moved or deleted" }],
    ["Show in folder", "show_in_folder", null],
    ["Show in folder", "show_in_folder", { code: "open_failed", message: "no file manager" }],
  ])("%s sends %s once and closes after its answer (failure %j)", async (button, cmd, failure) => {
    let release!: () => void;
    fake.respond(cmd, () => new Promise<null>((done, fail) => (release = () => (failure ? fail(failure) : done(null)))));
    await show();
    fireEvent.click(screen.getByRole("button", { name: button }));
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }));
    await pass();
    expect(closes()).toBe(0);
    release();
    await pass();
    expect(fake.calls.filter((call) => !call.cmd.startsWith("frame:"))).toEqual([
      { cmd: "get_details", args: { id } },
      { cmd, args: { id } },
    ]);
    expect(closes()).toBe(1);
  });

  it.each(["Open", "Show in folder"])("after %s and a refused close, both are spent and the focus is on Close", async (button) => {
    fake.fail("frame:window.close", "the window cannot close now");
    await show();
    const [open, folder] = [screen.getByRole("button", { name: "Open" }), screen.getByRole("button", { name: "Show in folder" })];
    fireEvent.click(screen.getByRole("button", { name: button }));
    await pass();
    expect(screen.getByRole("alert").textContent).toBe("This window could not close: the window cannot close now");
    expect([(open as HTMLButtonElement).disabled, (folder as HTMLButtonElement).disabled]).toEqual([true, true]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
  });

  it("takes the download of a new fragment as a new card, its countdown and focus afresh", async () => {
    const next = "5f0c2a64-8d5e-4bb8-9d43-2b9c1e0f7a11";
    fake.respond("get_details", (args) => finished(args.id === next ? { id: next, name: "second.iso" } : {}));
    window.location.hash = `#toast=${id}`;
    render(<ToastWindow first={id} />);
    await pass(5000);
    fireEvent.focus(window);
    expect(count()).toBe("7s");
    window.location.hash = `#toast=${next}`;
    fireEvent(window, new HashChangeEvent("hashchange"));
    await pass();
    expect(fake.calls.filter((call) => call.cmd === "get_details").map((call) => call.args.id)).toEqual([id, next]);
    expect(card().querySelector(".toast-name")!.textContent).toBe("second.iso");
    expect(count()).toBe("12s");
    // The user has not moved into the toast since the new download came: Open waits for it.
    expect(document.activeElement).toBe(document.body);
    await pass(11_000);
    expect(closes()).toBe(0);
    await pass(1000);
    expect(closes()).toBe(1);
  });

  it("closes on losing the focus that its window had when it started", async () => {
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    try {
      await show();
      expect(document.activeElement).toBe(document.body);
      fireEvent.blur(window);
      await pass();
      expect(closes()).toBe(1);
    } finally {
      focused.mockRestore();
    }
  });

  it("lets go of the window's events when it goes away", async () => {
    const { unmount } = await show();
    fireEvent.focus(window);
    unmount();
    fireEvent.blur(window);
    fireEvent.keyDown(document.body, { key: "Escape" });
    await pass(20_000);
    expect(closes()).toBe(0);
  });
});
