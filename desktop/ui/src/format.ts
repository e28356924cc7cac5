// The fixed forms in which the page shows sizes, speeds, times, dates, states and file kinds.
// Only the time of day and the day-and-month text follow the user's locale; dates are in the
// system's zone.

import { useSyncExternalStore } from "react";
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

// The zone dates are shown in: a web engine reads the system's zone once per process and keeps
// it, so the native side names the system's zone (setTimeZone) and every date below is
// formatted in it; without a name (undefined) the page's own zone serves.
function usableZone(name: string | null): string | undefined {
  if (name === null) return undefined;
  try {
    return new Intl.DateTimeFormat(undefined, { timeZone: name }).resolvedOptions().timeZone;
  } catch {
    return undefined;
  }
}

const dateAndTime = {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
} as const;

// Made once per zone: a date method given options builds a new formatter on every call, which
// costs a list of many rows more than everything else it draws. The calendar day is read
// through a formatter as well, since Date's own calendar is in the page's zone.
function dateFormats(timeZone: string | undefined) {
  return {
    named: timeZone,
    // The zone they are in, which for the page's own can change in engines that follow it.
    zone: new Intl.DateTimeFormat(undefined, { timeZone }).resolvedOptions().timeZone,
    timeOfDay: new Intl.DateTimeFormat(undefined, { timeZone, hour: "2-digit", minute: "2-digit" }),
    timeWithSeconds: new Intl.DateTimeFormat(undefined, { timeZone, hour: "2-digit", minute: "2-digit", second: "2-digit" }),
    dayAndMonth: new Intl.DateTimeFormat(undefined, { timeZone, day: "numeric", month: "short" }),
    dateAndTime: new Intl.DateTimeFormat(undefined, { timeZone, ...dateAndTime }),
    // Numbers whatever the user's locale writes.
    calendar: new Intl.DateTimeFormat("en-US-u-ca-gregory-nu-latn", { timeZone, ...dateAndTime, hourCycle: "h23" }),
  };
}

let formats = dateFormats(undefined);
const zoneListeners = new Set<() => void>();

function replaceFormats(next: ReturnType<typeof dateFormats>): void {
  formats = next;
  for (const listener of [...zoneListeners]) listener();
}

// The system's zone as the native side names it; null, or a name the engine does not know,
// leaves the page's own.
export function setTimeZone(name: string | null): void {
  const named = usableZone(name);
  if (named !== formats.named) replaceFormats(dateFormats(named));
}

// While dates are shown in the page's own zone, makes the date formatters again when that zone
// is no longer theirs. Cheap enough for the list's once-a-minute look at the clock.
export function followTimeZone(): void {
  if (formats.named !== undefined) return;
  if (new Intl.DateTimeFormat().resolvedOptions().timeZone !== formats.zone) replaceFormats(dateFormats(undefined));
}

function onTimeZoneChange(listener: () => void): () => void {
  zoneListeners.add(listener);
  return () => {
    zoneListeners.delete(listener);
  };
}

// The zone dates are shown in now.
export function shownTimeZone(): string {
  return formats.zone;
}

// The same for a component, which draws again when it changes.
export function useShownTimeZone(): string {
  return useSyncExternalStore(onTimeZoneChange, shownTimeZone);
}

export interface LocalDay {
  // year × 10000 + month × 100 + day, in the zone dates are shown in.
  day: number;
  // Until the next day begins there, counted on the wall clock: one hour off only when the
  // clocks change between now and midnight.
  msToNextDay: number;
}

function partsOf(unixMs: number): Record<string, number> {
  const parts: Record<string, number> = {};
  for (const part of formats.calendar.formatToParts(unixMs)) {
    if (part.type !== "literal") parts[part.type] = Number(part.value);
  }
  return parts;
}

function dayNumber(year: number, month: number, day: number): number {
  return year * 10000 + month * 100 + day;
}

export function localDay(unixMs: number): LocalDay {
  const p = partsOf(unixMs);
  const elapsed = ((p.hour! * 60 + p.minute!) * 60 + p.second!) * 1000 + (((unixMs % 1000) + 1000) % 1000);
  return { day: dayNumber(p.year!, p.month!, p.day!), msToNextDay: 86_400_000 - elapsed };
}

export function formatDate(unixMs: number, nowMs: number = Date.now()): string {
  const { timeOfDay, dayAndMonth } = formats;
  const time = timeOfDay.format(unixMs);
  const day = localDay(unixMs).day;
  const now = partsOf(nowMs);
  if (day === dayNumber(now.year!, now.month!, now.day!)) return time;
  // The calendar day before today, counted in days: around a daylight-saving change a day is
  // 23 or 25 hours long, so "now minus 24 hours" can land two days back or still today.
  const yesterday = new Date(Date.UTC(now.year!, now.month! - 1, now.day! - 1));
  if (day === dayNumber(yesterday.getUTCFullYear(), yesterday.getUTCMonth() + 1, yesterday.getUTCDate())) {
    return `Yesterday ${time}`;
  }
  return `${dayAndMonth.format(unixMs)} ${time}`;
}

// The local time of day to the second: when a wait of seconds or minutes ends.
export function formatTimeOfDay(unixMs: number): string {
  return formats.timeWithSeconds.format(unixMs);
}

// The full local date and time, as a tooltip and the details give it.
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
