import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import * as fake from "./fake-transport";
import { settingsView } from "./fixtures";
import type { SettingsView } from "../src/types";

vi.mock("../src/transport", () => import("./fake-transport"));

const { SettingsDialog, Switch, settingsSections } = await import("../src/SettingsDialog");

// A fresh installation's view, with a folder of its own.
const fresh: SettingsView = settingsView({ defaultDir: "/home/ana/Downloads" });

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

function open(settings: SettingsView = fresh, initialSection?: string) {
  const props = { onClose: vi.fn(), onSaved: vi.fn() };
  const view = render(
    initialSection === undefined ? (
      <SettingsDialog settings={settings} {...props} />
    ) : (
      <SettingsDialog settings={settings} initialSection={initialSection} {...props} />
    ),
  );
  return { ...props, ...view };
}

const commands = () => fake.calls.filter((call) => !call.cmd.startsWith("frame:"));
const heading = () => document.querySelector(".settings-head h3")!.textContent;
const alert = () => screen.queryByRole("alert")?.textContent ?? null;
const go = (label: string) =>
  fireEvent.click(within(screen.getByRole("navigation", { name: "Settings sections" })).getByRole("button", { name: label }));
const save = async () => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
  });
};
const edit = (name: string, value: string) =>
  fireEvent.change(screen.getByRole(/limit|folder/i.test(name) ? "textbox" : "spinbutton", { name }), {
    target: { value },
  });

describe("SettingsDialog Save", () => {
  it("sends steps 1 to 12 in their order, waiting for each, even with nothing changed", async () => {
    const { onSaved } = open();
    await save();
    expect(commands()).toEqual([
      { cmd: "set_global_limit", args: { limit: null } },
      { cmd: "set_max_active", args: { count: 3 } },
      { cmd: "set_connections", args: { count: 8, adaptive: false } },
      { cmd: "set_schedule", args: { schedule: fresh.schedule } },
      { cmd: "set_auto_update", args: { enabled: true } },
      { cmd: "set_autostart", args: { enabled: true } },
      { cmd: "set_flag", args: { key: "show_on_handoff", enabled: false } },
      { cmd: "set_flag", args: { key: "show_on_error", enabled: true } },
      { cmd: "set_flag", args: { key: "notify_done", enabled: true } },
      { cmd: "set_flag", args: { key: "sort_by_type", enabled: true } },
      { cmd: "set_flag", args: { key: "watch_clipboard", enabled: true } },
      { cmd: "set_when_done", args: { action: "nothing" } },
    ]);
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it("sends what was edited on every pane, the folder last", async () => {
    open({ ...fresh, globalLimit: "1500" });
    fireEvent.click(screen.getByRole("switch", { name: "Start when I log in" }));
    fireEvent.click(screen.getByRole("switch", { name: "Open the app for browser downloads" }));
    edit("Download folder", "/srv/files");
    go("Downloads");
    fireEvent.click(screen.getByRole("switch", { name: "Offer copied links" }));
    fireEvent.change(screen.getByRole("combobox", { name: "When all downloads finish" }), {
      target: { value: "shutdown" },
    });
    go("Speed");
    expect((screen.getByRole("textbox", { name: "Speed limit in KB/s" }) as HTMLInputElement).value).toBe("2");
    edit("Connections per download", "16");
    edit("Files at once", "20");
    fireEvent.click(screen.getByRole("switch", { name: "Gentle mode" }));
    go("Schedule");
    fireEvent.click(screen.getByRole("switch", { name: "Only download at certain times" }));
    fireEvent.change(screen.getByLabelText("From"), { target: { value: "23:00" } });
    fireEvent.change(screen.getByLabelText("To"), { target: { value: "06:00" } });
    fireEvent.click(screen.getByRole("button", { name: "Sat" }));
    fireEvent.click(screen.getByRole("button", { name: "Sun" }));
    go("Updates");
    fireEvent.click(screen.getByRole("switch", { name: "Install updates automatically" }));
    await save();
    expect(commands()).toEqual([
      { cmd: "set_global_limit", args: { limit: "2000" } },
      { cmd: "set_max_active", args: { count: 20 } },
      { cmd: "set_connections", args: { count: 16, adaptive: true } },
      {
        cmd: "set_schedule",
        args: {
          schedule: { enabled: true, start: "23:00", stop: "06:00", days: [true, true, true, true, true, false, false] },
        },
      },
      { cmd: "set_auto_update", args: { enabled: false } },
      { cmd: "set_autostart", args: { enabled: false } },
      { cmd: "set_flag", args: { key: "show_on_handoff", enabled: true } },
      { cmd: "set_flag", args: { key: "show_on_error", enabled: true } },
      { cmd: "set_flag", args: { key: "notify_done", enabled: true } },
      { cmd: "set_flag", args: { key: "sort_by_type", enabled: true } },
      { cmd: "set_flag", args: { key: "watch_clipboard", enabled: false } },
      { cmd: "set_when_done", args: { action: "shutdown" } },
      { cmd: "set_default_dir", args: { dir: "/srv/files" } },
    ]);
  });

  const order = [
    "set_global_limit",
    "set_max_active",
    "set_connections",
    "set_schedule",
    "set_auto_update",
    "set_autostart",
    "set_flag",
    "set_flag",
    "set_flag",
    "set_flag",
    "set_flag",
    "set_when_done",
    "set_default_dir",
  ];
  it.each([...new Set(order)])("a refusal of %s stops the sequence there, on the pane shown", async (failing) => {
    fake.fail(failing, { code: "invalid", message: `${failing} refused` });
    const { onSaved } = open();
    edit("Download folder", "/srv");
    go("Schedule");
    await save();
    expect(commands().map((call) => call.cmd)).toEqual(order.slice(0, order.indexOf(failing) + 1));
    expect(alert()).toBe(`${failing} refused`);
    expect(heading()).toBe("Schedule");
    expect(onSaved).not.toHaveBeenCalled();
  });

  it("a cleared Files at once sends 0, and its refusal comes after the limit was saved", async () => {
    fake.fail("set_max_active", { code: "invalid", message: "files at once must be between 1 and 20" });
    open(fresh, "speed");
    edit("Files at once", "");
    edit("Speed limit in KB/s", " 250 ");
    await save();
    expect(commands()).toEqual([
      { cmd: "set_global_limit", args: { limit: "250000" } },
      { cmd: "set_max_active", args: { count: 0 } },
    ]);
    expect(alert()).toBe("files at once must be between 1 and 20");
  });

  it.each(["1.5", "5 MB", "-5", "+5"])("a speed limit of %j jumps to the Speed pane and sends nothing", async (text) => {
    open(fresh, "speed");
    edit("Speed limit in KB/s", text);
    go("General");
    await save();
    expect(heading()).toBe("Speed");
    expect(alert()).toBe("Speed limit must be a whole number of KB/s.");
    expect(commands()).toEqual([]);
  });

  it.each([
    ["", null],
    ["0", null],
    ["000", null],
    ["2", "2000"],
    // Past what a number holds exactly: the command, not the page, judges its size.
    ["123456789012345678", "123456789012345678000"],
  ])("a speed limit of %j saves %j", async (text, limit) => {
    open(fresh, "speed");
    edit("Speed limit in KB/s", text);
    await save();
    expect(commands()[0]).toEqual({ cmd: "set_global_limit", args: { limit } });
  });

  it.each([
    [null, ""],
    ["0", ""],
    ["1500", "2"],
    ["1499", "1"],
    ["1048576", "1049"],
  ])("a global limit of %j is shown as %j KB/s", (globalLimit, shown) => {
    open({ ...fresh, globalLimit }, "speed");
    expect((screen.getByRole("textbox", { name: "Speed limit in KB/s" }) as HTMLInputElement).value).toBe(shown);
  });

  it.each([
    ["the loaded folder", "/home/ana/Downloads", false],
    ["a trailing blank", "/home/ana/Downloads ", true],
    ["another folder", "/srv", true],
  ])("set_default_dir with %s: sent %s", async (_label, text, sent) => {
    open();
    edit("Download folder", text);
    await save();
    const last = commands().at(-1)!;
    if (sent) expect(last).toEqual({ cmd: "set_default_dir", args: { dir: text } });
    else expect(last.cmd).toBe("set_when_done");
  });

  it.each([
    ["sleep", "sleep"],
    ["shutdown", "shutdown"],
    // The list cannot show it: what it shows instead is what Save sends.
    ["restart", "nothing"],
  ])("a loaded when-done action %j is shown and saved as %j", async (whenDone, action) => {
    open({ ...fresh, whenDone }, "downloads");
    expect((screen.getByRole("combobox", { name: "When all downloads finish" }) as HTMLSelectElement).value).toBe(action);
    await save();
    expect(commands().at(-1)).toEqual({ cmd: "set_when_done", args: { action } });
  });

  it("with the schedule off its fields are disabled and their values still sent", async () => {
    const schedule = { enabled: false, start: "22:00", stop: "06:00", days: [true, false, true, false, true, false, false] };
    open({ ...fresh, schedule: schedule as SettingsView["schedule"] }, "schedule");
    expect((screen.getByLabelText("From") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByLabelText("To") as HTMLInputElement).disabled).toBe(true);
    const chips = within(screen.getByRole("group", { name: "Days" })).getAllByRole("button");
    expect(chips.map((chip) => [chip.textContent, chip.getAttribute("aria-pressed"), (chip as HTMLButtonElement).disabled])).toEqual([
      ["Mon", "true", true],
      ["Tue", "false", true],
      ["Wed", "true", true],
      ["Thu", "false", true],
      ["Fri", "true", true],
      ["Sat", "false", true],
      ["Sun", "false", true],
    ]);
    expect(chips[0]!.className).toBe("chip on");
    await save();
    expect(commands().find((call) => call.cmd === "set_schedule")).toEqual({ cmd: "set_schedule", args: { schedule } });
  });

  it("switching panes keeps every edit and the error text", async () => {
    fake.fail("set_global_limit", { code: "storage", message: "disk I/O error" });
    open(fresh, "speed");
    edit("Connections per download", "4");
    await save();
    go("About");
    expect(alert()).toBe("disk I/O error");
    go("Speed");
    expect((screen.getByRole("spinbutton", { name: "Connections per download" }) as HTMLInputElement).value).toBe("4");
  });
});

describe("SettingsDialog panes", () => {
  it.each([
    [undefined, "General"],
    ["browser", "Browser"],
    ["nonsense", "General"],
  ])("initialSection %j shows %s first", (initialSection, label) => {
    open(fresh, initialSection);
    expect(heading()).toBe(label);
    const current = screen.getByRole("button", { name: label, current: "page" });
    expect(current.className).toBe("active");
  });

  it("lists the seven panes and shows only the current one's controls", () => {
    open();
    const nav = screen.getByRole("navigation", { name: "Settings sections" });
    expect(within(nav).getAllByRole("button").map((button) => button.textContent)).toEqual(
      settingsSections.map((section) => section.label),
    );
    for (const section of settingsSections) {
      go(section.label);
      expect(heading()).toBe(section.label);
      expect(document.querySelector(".settings-head .hint")!.textContent).toBe(section.hint);
      expect(screen.queryAllByRole("button", { current: "page" })).toHaveLength(1);
    }
    expect(screen.queryByRole("switch", { name: "Gentle mode" })).toBeNull();
  });

  it("the Browser steps name the folder once it has been opened", async () => {
    fake.answer("open_extension_folder", "/usr/lib/quillo/extension");
    open(fresh, "browser");
    const steps = () => [...document.querySelectorAll(".steps li")].map((item) => item.textContent);
    expect(steps()).toEqual([
      "In your browser open chrome://extensions (Edge: edge://extensions, Brave: brave://extensions).",
      "Turn on Developer mode.",
      "Click Load unpacked and choose the extension folder (button above).",
      "Pin it from the puzzle-piece menu. Its pop-up should say Connected.",
    ]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Open extension folder" }));
    });
    expect(commands()).toEqual([{ cmd: "open_extension_folder", args: {} }]);
    expect(steps()[2]).toBe("Click Load unpacked and choose the extension folder: /usr/lib/quillo/extension.");
  });

  it("a failure to open the extension folder is shown", async () => {
    fake.fail("open_extension_folder", { code: "not_found", message: "the extension folder is missing" });
    open(fresh, "browser");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Open extension folder" }));
    });
    expect(alert()).toBe("the extension folder is missing");
  });

  it.each([
    [{ value: "You have the latest version (0.19.0)" }, "You have the latest version (0.19.0)"],
    [{ failure: { code: "busy", message: "An update check is already running." } }, "An update check is already running."],
  ])("Check for updates: %o shows %j under Check now", async (outcome, shown) => {
    let settle: (() => void) | undefined;
    fake.invoke.mockImplementationOnce(
      (cmd: string, args: Record<string, unknown>) =>
        new Promise((resolve, reject) => {
          fake.calls.push({ cmd, args });
          settle = () => ("value" in outcome ? resolve(outcome.value) : reject(outcome.failure));
        }),
    );
    open(fresh, "updates");
    const help = () => screen.getByText("Check now").parentElement!.querySelector(".field-help")!.textContent;
    expect(help()).toBe("You have version 0.19.0.");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(commands()).toEqual([{ cmd: "check_for_updates", args: {} }]);
    expect(help()).toBe("Checking…");
    expect((screen.getByRole("button", { name: "Checking…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => settle!());
    expect(help()).toBe(shown);
    expect(alert()).toBeNull();
    expect((screen.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("the About pane", () => {
    open(fresh, "about");
    expect(document.querySelector(".about")!.textContent).toBe(
      "Brastow DownloaderVersion 0.19.0Fast, crash-safe downloads for Linux. Files go straight from the website to your PC.",
    );
  });

  it("Browse starts at the folder text and takes a chosen folder; a cancel changes nothing", async () => {
    open();
    fake.answer("frame:dialog.pick_folder", null);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    });
    expect(fake.calls.at(-1)).toEqual({ cmd: "frame:dialog.pick_folder", args: { defaultPath: "/home/ana/Downloads" } });
    const field = screen.getByRole("textbox", { name: "Download folder" }) as HTMLInputElement;
    expect(field.value).toBe("/home/ana/Downloads");
    fake.answer("frame:dialog.pick_folder", "/media/disk");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    });
    expect(field.value).toBe("/media/disk");
    edit("Download folder", "");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    });
    expect(fake.calls.at(-1)).toEqual({ cmd: "frame:dialog.pick_folder", args: {} });
  });
});

describe("SettingsDialog appearance", () => {
  it("applies at once, is not part of Save, and survives Cancel", async () => {
    const { onClose, unmount } = open();
    const group = screen.getByRole("radiogroup", { name: "Appearance" });
    expect(within(group).getByRole("radio", { checked: true }).textContent).toBe(" System");
    fireEvent.click(within(group).getByRole("radio", { name: "Dark" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem("br-theme")).toBe("dark");
    expect(fake.calls).toEqual([{ cmd: "frame:window.set_theme", args: { theme: "dark" } }]);
    expect(within(group).getByRole("radio", { name: "Dark" }).className).toBe("on");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    open();
    expect(screen.getByRole("radio", { checked: true }).textContent).toBe(" Dark");
    expect(commands()).toEqual([]);
  });

  it("System follows the system again", () => {
    localStorage.setItem("br-theme", "light");
    document.documentElement.setAttribute("data-theme", "light");
    open();
    fireEvent.click(screen.getByRole("radio", { name: "System" }));
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(localStorage.getItem("br-theme")).toBe("system");
    expect(fake.calls.at(-1)).toEqual({ cmd: "frame:window.set_theme", args: { theme: null } });
  });
});

describe("Switch", () => {
  it.each([true, false])("on=%s is a named switch and reports the opposite", (on) => {
    const onChange = vi.fn();
    render(<Switch label="Gentle mode" on={on} onChange={onChange} />);
    const element = screen.getByRole("switch", { name: "Gentle mode" });
    expect(element.getAttribute("aria-checked")).toBe(String(on));
    expect(element.className).toBe(on ? "switch on" : "switch");
    expect(element.innerHTML).toBe("<span></span>");
    fireEvent.click(element);
    expect(onChange).toHaveBeenCalledWith(!on);
  });
});
