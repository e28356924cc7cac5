import { beforeEach, describe, expect, it, vi } from "vitest";
import * as fake from "./fake-transport";

vi.mock("../src/transport", () => import("./fake-transport"));

const {
  api,
  closeWindow,
  errorCode,
  errorMessage,
  listenClipboardLink,
  listenDownloadHandoff,
  listenDownloadProgress,
  listenDownloadStateChanged,
  listenMediaInstallProgress,
  listenTimeZone,
  listenUpdateStatus,
  listenVideoLink,
  pickFolder,
} = await import("../src/api");

beforeEach(() => fake.reset());

const id = "0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e";
const request = {
  urls: ["https://example.com/a.zip"],
  destDir: "/home/u/Downloads",
  filename: null,
  expectedSha256: null,
  priority: "normal" as const,
  rateLimit: "250000",
  startLater: false,
};
const schedule = {
  enabled: true,
  start: "01:00",
  stop: "07:00",
  days: [true, true, true, true, true, false, false] as [
    boolean,
    boolean,
    boolean,
    boolean,
    boolean,
    boolean,
    boolean,
  ],
};

// Each method, the command it names and the exact argument object it sends.
const methods: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["list", () => api.list(), "list_downloads", {}],
  ["details", () => api.details(id), "get_details", { id }],
  ["add", () => api.add(request), "add_downloads", { request }],
  ["pause", () => api.pause(id), "pause_download", { id }],
  ["resume", () => api.resume(id), "resume_download", { id }],
  ["restart", () => api.restart(id), "restart_download", { id }],
  ["cancel", () => api.cancel(id), "cancel_download", { id }],
  ["remove", () => api.remove(id), "remove_history", { id }],
  ["removeMany", () => api.removeMany([id, id]), "remove_history", { ids: [id, id] }],
  ["setPriority", () => api.setPriority(id, "high"), "set_priority", { id, priority: "high" }],
  ["setFileLimit", () => api.setFileLimit(id, null), "set_file_limit", { id, limit: null }],
  ["settings", () => api.settings(), "get_settings", {}],
  ["setGlobalLimit", () => api.setGlobalLimit("1000"), "set_global_limit", { limit: "1000" }],
  ["setMaxActive", () => api.setMaxActive(3), "set_max_active", { count: 3 }],
  ["setDefaultDir", () => api.setDefaultDir("/srv/in"), "set_default_dir", { dir: "/srv/in" }],
  [
    "setConnections",
    () => api.setConnections(8, true),
    "set_connections",
    { count: 8, adaptive: true },
  ],
  ["setSchedule", () => api.setSchedule(schedule), "set_schedule", { schedule }],
  ["checkForUpdates", () => api.checkForUpdates(), "check_for_updates", {}],
  ["setAutoUpdate", () => api.setAutoUpdate(false), "set_auto_update", { enabled: false }],
  ["setAutostart", () => api.setAutostart(true), "set_autostart", { enabled: true }],
  [
    "setFlag",
    () => api.setFlag("notify_done", false),
    "set_flag",
    { key: "notify_done", enabled: false },
  ],
  ["setWhenDone", () => api.setWhenDone("sleep"), "set_when_done", { action: "sleep" }],
  ["clipboardLink", () => api.clipboardLink(), "clipboard_link", {}],
  ["mediaStatus", () => api.mediaStatus(), "media_status", {}],
  ["mediaInstall", () => api.mediaInstall(), "media_install", {}],
  ["mediaProbe", () => api.mediaProbe("https://v.example/1"), "media_probe", {
    url: "https://v.example/1",
  }],
  [
    "mediaAdd",
    () => api.mediaAdd("https://v.example/1", "video:1080"),
    "media_add",
    { url: "https://v.example/1", format: "video:1080" },
  ],
  ["openExtensionFolder", () => api.openExtensionFolder(), "open_extension_folder", {}],
  ["openFile", () => api.openFile(id), "open_file", { id }],
  ["showInFolder", () => api.showInFolder(id), "show_in_folder", { id }],
  ["timeZone", () => api.timeZone(), "time_zone", {}],
];

describe("api", () => {
  it("has one method per command, and no other", () => {
    expect(Object.keys(api).sort()).toEqual(methods.map(([name]) => name).sort());
    expect(new Set(methods.map(([, , cmd]) => cmd)).size).toBe(30);
  });

  it.each(methods)("%s sends %s with exactly its keys", async (_name, run, cmd, args) => {
    await run();
    expect(fake.calls).toEqual([{ cmd, args }]);
    expect(Object.keys(fake.calls[0]!.args)).toEqual(Object.keys(args));
  });

  it("resolves with the command's result", async () => {
    fake.answer("clipboard_link", "https://example.com/b.iso");
    await expect(api.clipboardLink()).resolves.toBe("https://example.com/b.iso");
  });

  it.each([
    ["a command's own failure", { code: "not_resumable", message: "restart it" }, "not_resumable"],
    ["a plain-text failure", "Command frame:window.hide not allowed by ACL", null],
  ])("rejects with %s unchanged", async (_label, failure, code) => {
    fake.fail("resume_download", failure);
    const error = await api.resume(id).catch((e: unknown) => e);
    expect(error).toBe(failure);
    expect(errorCode(error)).toBe(code);
    expect(errorMessage(error)).toBe(typeof failure === "string" ? failure : failure.message);
  });
});

describe("window operations", () => {
  it.each([
    ["no starting folder", undefined, {}],
    ["an empty field", "", {}],
    ["the current folder", "/home/u/Downloads", { defaultPath: "/home/u/Downloads" }],
  ])("pickFolder with %s", async (_label, defaultPath, args) => {
    fake.answer("frame:dialog.pick_folder", "/home/u/Music");
    const options = defaultPath === undefined ? { directory: true as const } : {
      directory: true as const,
      defaultPath,
    };
    await expect(pickFolder(options)).resolves.toBe("/home/u/Music");
    expect(fake.calls).toEqual([{ cmd: "frame:dialog.pick_folder", args }]);
  });

  it.each([null, 42, { path: "/x" }])("pickFolder takes %j for a cancel", async (reply) => {
    fake.answer("frame:dialog.pick_folder", reply);
    await expect(pickFolder({ directory: true })).resolves.toBeNull();
  });

  it("closes its own window", async () => {
    await closeWindow();
    expect(fake.calls).toEqual([{ cmd: "frame:window.close", args: {} }]);
  });
});

describe("event subscriptions", () => {
  const payloads: [string, (h: (p: unknown) => void) => Promise<() => void>, unknown][] = [
    ["download_progress", listenDownloadProgress, { items: [], totalSpeed: 0, active: 0 }],
    ["download_handoff", listenDownloadHandoff, { ids: [id], name: null, count: 1 }],
    ["clipboard_link", listenClipboardLink, "https://example.com/c.pdf"],
    ["video_link", listenVideoLink, "https://www.youtube.com/watch?v=x"],
    ["update_status", listenUpdateStatus, { state: "none", version: null, message: null }],
    ["time_zone", listenTimeZone, "Asia/Tokyo"],
    [
      "media_install_progress",
      listenMediaInstallProgress,
      { stage: "yt-dlp", received: 5, total: null, message: null },
    ],
  ];

  it.each(payloads)("%s passes its payload, until unsubscribed", async (event, sub, payload) => {
    const seen: unknown[] = [];
    const unsubscribe = await sub((p) => seen.push(p));
    fake.emit(event, payload);
    unsubscribe();
    fake.emit(event, payload);
    expect(seen).toEqual([payload]);
    expect(fake.listening(event)).toBe(0);
  });

  it("download_state_changed calls its handler without the payload", async () => {
    const handler = vi.fn();
    await listenDownloadStateChanged(handler);
    fake.emit("download_state_changed", { id, state: "paused" });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0]).toEqual([]);
  });
});
