// The fixed forms in which the page shows sizes, speeds, times, dates, states and file kinds.
// Only the time of day and the day-and-month text follow the user's locale.

import videoSiteDomains from "../../config/video_sites.json";

export { videoSiteDomains };

const dash = "—";
const byteUnits = ["B", "KB", "MB", "GB", "TB"] as const;

export function toNumber(value: string | number | null | undefined): number | null {
  if (value === null || value === undefined) return null;
  const number = Number(value);
  return Number.isFinite(number) ? number : null;
}

export function formatBytes(bytes: number | null): string {
  if (bytes === null || !Number.isFinite(bytes)) return dash;
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < byteUnits.length - 1) {
    value /= 1000;
    unit += 1;
  }
  // Decided before rounding: 999,999 bytes is "1000 KB", not "1.0 MB".
  const whole = value >= 100 || unit === 0;
  const text = whole ? String(Math.round(value)) : (Math.round(value * 10) / 10).toFixed(1);
  return `${text} ${byteUnits[unit]}`;
}

export function formatSpeed(bytesPerSecond: number | null): string {
  if (bytesPerSecond === null || !Number.isFinite(bytesPerSecond) || bytesPerSecond < 1) {
    return dash;
  }
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function formatTimeLeft(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return dash;
  const t = Math.round(seconds);
  if (t < 60) return `${t}s`;
  const minutes = Math.floor(t / 60);
  if (minutes < 60) return `${minutes}m ${t % 60}s`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

function sameLocalDate(a: Date, b: Date): boolean {
  return (
    a.getFullYear() === b.getFullYear() &&
    a.getMonth() === b.getMonth() &&
    a.getDate() === b.getDate()
  );
}

// Made once per time zone: a date method given options builds a new formatter on every call,
// which costs a list of many rows more than everything else it draws. A formatter keeps the zone
// it was made in, while Date's own calendar follows the system's: after a change of zone the two
// would disagree until the formatters are made again (followTimeZone).
function dateFormats() {
  return {
    zone: new Intl.DateTimeFormat().resolvedOptions().timeZone,
    timeOfDay: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }),
    timeWithSeconds: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" }),
    dayAndMonth: new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" }),
    dateAndTime: new Intl.DateTimeFormat(undefined, {
      year: "numeric",
      month: "numeric",
      day: "numeric",
      hour: "numeric",
      minute: "numeric",
      second: "numeric",
    }),
  };
}

let formats = dateFormats();

// Makes the date formatters again when the system's time zone is no longer theirs. Cheap
// enough for the list's once-a-minute look at the clock.
export function followTimeZone(): void {
  if (new Intl.DateTimeFormat().resolvedOptions().timeZone !== formats.zone) formats = dateFormats();
}

export function formatDate(unixMs: number, nowMs: number = Date.now()): string {
  const { timeOfDay, dayAndMonth } = formats;
  const date = new Date(unixMs);
  const time = timeOfDay.format(date);
  const now = new Date(nowMs);
  if (sameLocalDate(date, now)) return time;
  // The calendar day before today: around a daylight-saving change a day is 23 or 25 hours
  // long, so "now minus 24 hours" can land two days back or still today.
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameLocalDate(date, yesterday)) return `Yesterday ${time}`;
  return `${dayAndMonth.format(date)} ${time}`;
}

// The local time of day to the second: when a wait of seconds or minutes ends.
export function formatTimeOfDay(unixMs: number): string {
  return formats.timeWithSeconds.format(unixMs);
}

// The full local date and time, as a tooltip gives it.
export function formatDateTime(unixMs: number): string {
  return formats.dateAndTime.format(unixMs);
}

// Lookups by a state name from outside must not find Object's own members ("constructor").
function table<V>(entries: Record<string, V>): Readonly<Record<string, V | undefined>> {
  return Object.freeze(Object.assign(Object.create(null) as Record<string, V>, entries));
}

export const stateLabels = table({
  queued: "Queued",
  downloading: "Downloading",
  waiting_retry: "Retrying soon",
  paused: "Paused",
  finalizing: "Saving",
  completed: "Complete",
  failed: "Failed",
  canceled: "Canceled",
});

export type FileKind =
  | "video"
  | "music"
  | "image"
  | "archive"
  | "document"
  | "program"
  | "app"
  | "disk"
  | "other";

const extensionsByKind: Record<Exclude<FileKind, "other">, string> = {
  video: "mp4 mkv webm mov avi wmv flv m4v mpg mpeg 3gp ts",
  music: "mp3 m4a aac flac wav ogg opus wma",
  image: "jpg jpeg png gif webp bmp svg heic tif tiff ico avif",
  archive: "zip rar 7z tar gz tgz bz2 xz zst cab",
  document: "pdf doc docx xls xlsx ppt pptx txt rtf odt ods odp csv epub md",
  program: "exe msi bat cmd ps1",
  app: "apk apks xapk appx appxbundle msix msixbundle dmg pkg app ipa deb rpm appimage",
  disk: "iso img vhd vhdx vmdk",
};

export const categoryByExtension: ReadonlyMap<string, FileKind> = new Map(
  Object.entries(extensionsByKind).flatMap(([kind, list]) =>
    list.split(" ").map((extension) => [extension, kind as FileKind] as const),
  ),
);

const fixedLabels: Partial<Record<FileKind, string>> = {
  video: "Video",
  music: "Music",
  image: "Image",
  app: "App",
};

export interface FileCategory {
  kind: FileKind;
  label: string;
}

export function fileCategory(name: string): FileCategory | null {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  const extension = name.slice(dot + 1).toLowerCase();
  if (extension.length > 10 || !/^[a-z0-9]+$/.test(extension)) return null;
  const kind = categoryByExtension.get(extension) ?? "other";
  return { kind, label: fixedLabels[kind] ?? extension.toUpperCase() };
}

export function isVideoLink(text: string): boolean {
  let host: string;
  try {
    host = new URL(text).hostname;
  } catch {
    return false;
  }
  return videoSiteDomains.some((domain) => host === domain || host.endsWith(`.${domain}`));
}

export function isWebLink(text: string): boolean {
  return /^https?:\/\/\S+$/.test(text.trim());
}
