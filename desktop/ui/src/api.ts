// The page's view of the native side: one method per command, the event subscriptions, the
// window's own operations and the rules for showing a failure.

import { invoke, listen } from "./transport";
import type {
  AddRequest,
  DownloadDetails,
  DownloadView,
  HandoffPayload,
  InstallProgress,
  LinksRefusedPayload,
  Priority,
  ProgressPayload,
  RemoveRefusal,
  ScheduleDto,
  SettingsFlag,
  SettingsView,
  UpdateStatus,
  VideoProbe,
  WhenDone,
} from "./types";

// The result types are what the native side promises; the page does not check them again.
function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke(cmd, args) as Promise<T>;
}

export const api = {
  list: () => call<DownloadView[]>("list_downloads"),
  details: (id: string) => call<DownloadDetails>("get_details", { id }),
  add: (request: AddRequest) => call<string[]>("add_downloads", { request }),
  pause: (id: string) => call<null>("pause_download", { id }),
  resume: (id: string) => call<null>("resume_download", { id }),
  restart: (id: string) => call<null>("restart_download", { id }),
  cancel: (id: string) => call<null>("cancel_download", { id }),
  remove: (id: string) => call<null>("remove_history", { id }),
  // All in one call: a commit per download made thousands take many seconds. Answers the ones kept.
  removeMany: (ids: readonly string[]) => call<RemoveRefusal[]>("remove_history", { ids }),
  setPriority: (id: string, priority: Priority) => call<null>("set_priority", { id, priority }),
  setFileLimit: (id: string, limit: string | null) => call<null>("set_file_limit", { id, limit }),
  settings: () => call<SettingsView>("get_settings"),
  setGlobalLimit: (limit: string | null) => call<null>("set_global_limit", { limit }),
  setMaxActive: (count: number) => call<null>("set_max_active", { count }),
  setDefaultDir: (dir: string) => call<null>("set_default_dir", { dir }),
  setConnections: (count: number, adaptive: boolean) =>
    call<null>("set_connections", { count, adaptive }),
  setSchedule: (schedule: ScheduleDto) => call<null>("set_schedule", { schedule }),
  checkForUpdates: () => call<string>("check_for_updates"),
  setAutoUpdate: (enabled: boolean) => call<null>("set_auto_update", { enabled }),
  setAutostart: (enabled: boolean) => call<null>("set_autostart", { enabled }),
  setFlag: (key: SettingsFlag, enabled: boolean) => call<null>("set_flag", { key, enabled }),
  setWhenDone: (action: WhenDone) => call<null>("set_when_done", { action }),
  clipboardLink: () => call<string | null>("clipboard_link"),
  mediaStatus: () => call<boolean>("media_status"),
  mediaInstall: () => call<null>("media_install"),
  mediaProbe: (url: string) => call<VideoProbe>("media_probe", { url }),
  mediaAdd: (url: string, format: string) => call<string>("media_add", { url, format }),
  openExtensionFolder: () => call<string>("open_extension_folder"),
  openFile: (id: string) => call<null>("open_file", { id }),
  showInFolder: (id: string) => call<null>("show_in_folder", { id }),
  // The system's zone by name; null when it has none.
  timeZone: () => call<string | null>("time_zone"),
};

export type Unsubscribe = () => void;

function subscribe<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return listen(event, (payload) => handler(payload as T));
}

export const listenDownloadProgress = (handler: (payload: ProgressPayload) => void) =>
  subscribe("download_progress", handler);
// The payload names one download, but the list reloads whole, so it is not passed on.
export const listenDownloadStateChanged = (handler: () => void) =>
  subscribe("download_state_changed", () => handler());
export const listenDownloadHandoff = (handler: (payload: HandoffPayload) => void) =>
  subscribe("download_handoff", handler);
export const listenClipboardLink = (handler: (link: string) => void) =>
  subscribe("clipboard_link", handler);
export const listenVideoLink = (handler: (link: string) => void) =>
  subscribe("video_link", handler);
export const listenLinksRefused = (handler: (payload: LinksRefusedPayload) => void) =>
  subscribe("links_refused", handler);
export const listenUpdateStatus = (handler: (status: UpdateStatus) => void) =>
  subscribe("update_status", handler);
// The system's zone changed: its new name, or null.
export const listenTimeZone = (handler: (zone: string | null) => void) => subscribe("time_zone", handler);
export const listenMediaInstallProgress = (handler: (progress: InstallProgress) => void) =>
  subscribe("media_install_progress", handler);

// A failure is a command's {code, message} or a plain text from the channel itself.
export function errorMessage(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    return textOf(failure.message);
  }
  return textOf(failure);
}

export function errorCode(failure: unknown): string | null {
  if (typeof failure === "object" && failure !== null && "code" in failure) {
    return textOf(failure.code);
  }
  return null;
}

function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    // An object without a prototype has no text form of its own.
    return Object.prototype.toString.call(value);
  }
}

export type WindowTheme = "light" | "dark" | null;

// null follows the system.
export function setWindowTheme(theme: WindowTheme): Promise<null> {
  return call<null>("frame:window.set_theme", { theme });
}

export function closeWindow(): Promise<null> {
  return call<null>("frame:window.close");
}

export interface PickFolderOptions {
  directory: true;
  defaultPath?: string;
}

// The chosen folder, or null when the user cancels.
export async function pickFolder(options: PickFolderOptions): Promise<string | null> {
  const args: Record<string, unknown> = {};
  if (options.defaultPath) args.defaultPath = options.defaultPath;
  const chosen = await call<unknown>("frame:dialog.pick_folder", args);
  return typeof chosen === "string" ? chosen : null;
}
