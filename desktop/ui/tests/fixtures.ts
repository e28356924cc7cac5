// Records as the native side sends them, with only what a test cares about spelled out.
import type { DownloadView, ProgressItem, SettingsView } from "../src/types";

let counter = 0;

export function view(overrides: Partial<DownloadView> = {}): DownloadView {
  counter += 1;
  const name = overrides.name ?? `file-${counter}.zip`;
  return {
    id: `00000000-0000-4000-8000-${counter.toString(16).padStart(12, "0")}`,
    url: `https://example.com/pub/${name}`,
    host: "example.com",
    name,
    state: "completed",
    reason: null,
    destDir: "/home/u/Downloads",
    finalPath: null,
    total: "1000000",
    durable: "1000000",
    priority: "normal",
    rateLimit: null,
    attempts: 0,
    sha256: null,
    createdAt: Date.UTC(2025, 0, 10, 12) - counter * 60_000,
    updatedAt: Date.UTC(2025, 0, 10, 12),
    ...overrides,
  };
}

export function item(id: string, overrides: Partial<ProgressItem> = {}): ProgressItem {
  return { id, received: "0", total: null, speed: 0, workers: 1, http3: false, waitingUntil: null, ...overrides };
}

export function settingsView(overrides: Partial<SettingsView> = {}): SettingsView {
  return {
    globalLimit: null,
    maxActive: 3,
    defaultDir: "/home/u/Downloads",
    maxConnections: 8,
    adaptive: false,
    version: "0.19.0",
    schedule: { enabled: false, start: "01:00", stop: "07:00", days: [true, true, true, true, true, true, true] },
    scheduleOpen: true,
    autoUpdate: true,
    autostart: true,
    showOnHandoff: false,
    showOnError: true,
    extensionSeen: false,
    notifyDone: true,
    sortByType: true,
    watchClipboard: true,
    whenDone: "nothing",
    ...overrides,
  };
}
