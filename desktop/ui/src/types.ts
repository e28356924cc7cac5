// The records that cross between the page and the native side. Byte counts, sizes and limits
// arrive as decimal text (they may exceed what a JavaScript number holds exactly); times are
// Unix milliseconds.

export type DownloadState =
  | "queued"
  | "downloading"
  | "waiting_retry"
  | "paused"
  | "finalizing"
  | "completed"
  | "failed"
  | "canceled";

export type Priority = "low" | "normal" | "high";

export interface DownloadView {
  id: string;
  url: string;
  host: string;
  name: string;
  // A state the page does not know is still shown, so this is text rather than the union.
  state: string;
  reason: string | null;
  destDir: string;
  finalPath: string | null;
  total: string | null;
  durable: string;
  priority: string;
  rateLimit: string | null;
  attempts: number;
  sha256: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface SegmentView {
  start: string;
  end: string;
  durable: string;
}

export interface DownloadDetails {
  download: DownloadView;
  resumable: boolean;
  segments: SegmentView[];
}

export interface ScheduleDto {
  enabled: boolean;
  start: string;
  stop: string;
  // Monday first, Sunday last.
  days: [boolean, boolean, boolean, boolean, boolean, boolean, boolean];
}

export type WhenDone = "nothing" | "sleep" | "shutdown";

export interface SettingsView {
  globalLimit: string | null;
  maxActive: number;
  defaultDir: string;
  maxConnections: number;
  adaptive: boolean;
  version: string;
  schedule: ScheduleDto;
  scheduleOpen: boolean;
  autoUpdate: boolean;
  autostart: boolean;
  showOnHandoff: boolean;
  showOnError: boolean;
  extensionSeen: boolean;
  notifyDone: boolean;
  sortByType: boolean;
  watchClipboard: boolean;
  whenDone: string;
}

// The switches that set_flag accepts.
export type SettingsFlag =
  | "notify_done"
  | "sort_by_type"
  | "show_on_error"
  | "show_on_handoff"
  | "watch_clipboard";

export interface AddRequest {
  urls: string[];
  destDir: string;
  filename: string | null;
  expectedSha256: string | null;
  priority: Priority;
  rateLimit: string | null;
  startLater: boolean;
}

export interface VideoChoice {
  id: string;
  label: string;
  size: string | null;
}

export interface VideoProbe {
  title: string;
  uploader: string | null;
  duration: number | null;
  thumbnail: string | null;
  site: string;
  choices: VideoChoice[];
}

export interface ProgressItem {
  id: string;
  received: string;
  total: string | null;
  speed: number;
  workers: number;
  http3: boolean;
  // While every connection of the download waits before it tries again (after a broken
  // connection, or as the server asked): when that wait ends, Unix milliseconds.
  waitingUntil: number | null;
}

export interface ProgressPayload {
  items: ProgressItem[];
  totalSpeed: number;
  active: number;
}

// Links that another start of the program handed over and that could not be added, with why.
export interface LinksRefusedPayload {
  links: string[];
  message: string;
}

export interface HandoffPayload {
  ids: string[];
  name: string | null;
  count: number;
}

export interface UpdateStatus {
  state: "none" | "downloading" | "waiting" | "installing" | "error";
  version: string | null;
  message: string | null;
}

export interface InstallProgress {
  stage: string;
  received: number;
  total: number | null;
  message: string | null;
}

// A command's own failure. Failures of the channel itself arrive as plain text instead.
export interface CommandError {
  code: string;
  message: string;
}

// A download that a removal of many kept, with what removing it alone would have answered.
export interface RemoveRefusal extends CommandError {
  id: string;
}
