// What the list window derives from the downloads as the native side reported them: the views,
// the state groups the actions test, the visible rows, a row's figures and the fixed sentences
// of the window. Pure functions, so that a render recomputes only what its inputs changed.

import { formatBytes, formatSpeed, formatTimeLeft, formatTimeOfDay, stateLabels, toNumber } from "./format";
import type { IconName } from "./Icon";
import type { DownloadView, ProgressItem, SettingsView, UpdateStatus } from "./types";

export type ViewId = "all" | "active" | "queued" | "completed" | "stopped";

export interface ViewDefinition {
  id: ViewId;
  label: string;
  // null: every state.
  states: readonly string[] | null;
  color: string;
}

export const views: readonly ViewDefinition[] = [
  { id: "all", label: "All downloads", states: null, color: "var(--muted)" },
  { id: "active", label: "Downloading", states: ["downloading", "finalizing"], color: "var(--st-active)" },
  { id: "queued", label: "Queued", states: ["queued", "waiting_retry"], color: "var(--st-queued)" },
  { id: "completed", label: "Completed", states: ["completed"], color: "var(--st-done)" },
  { id: "stopped", label: "Stopped", states: ["paused", "failed", "canceled"], color: "var(--st-paused)" },
];

const stateSet = (...states: string[]) => new Set<string>(states);

export const runningStates = stateSet("downloading", "finalizing");
export const stoppedStates = stateSet("paused", "failed", "canceled");
export const pausableStates = stateSet("downloading", "finalizing", "queued", "waiting_retry");

export const isRunning = (d: DownloadView) => runningStates.has(d.state);
export const isStopped = (d: DownloadView) => stoppedStates.has(d.state);
export const isPausable = (d: DownloadView) => pausableStates.has(d.state);
// What Stop applies to: a finished or already canceled download has nothing to stop.
export const isStoppable = (d: DownloadView) => d.state !== "completed" && d.state !== "canceled";

export type ViewCounts = Record<ViewId, number>;

// Each state is in at most one view besides "all".
const viewOfState: Readonly<Record<string, ViewId>> = Object.assign(
  Object.create(null) as Record<string, ViewId>,
  Object.fromEntries(views.flatMap((view) => (view.states ?? []).map((state) => [state, view.id]))),
);

export function countViews(downloads: readonly DownloadView[]): ViewCounts {
  const counts: ViewCounts = { all: downloads.length, active: 0, queued: 0, completed: 0, stopped: 0 };
  for (const d of downloads) {
    const id = viewOfState[d.state];
    if (id !== undefined) counts[id] += 1;
  }
  return counts;
}

export type SortKey = "date" | "size" | "status";

export interface Sort {
  key: SortKey;
  // 1 ascending, -1 descending.
  dir: 1 | -1;
}

export const initialSort: Sort = { key: "date", dir: -1 };

// A click on the current key's header turns it round; another header becomes the key, newest or
// largest first.
export function nextSort(sort: Sort, key: SortKey): Sort {
  return sort.key === key ? { key, dir: sort.dir === 1 ? -1 : 1 } : { key, dir: -1 };
}

const stateOrder: Readonly<Record<string, number>> = Object.assign(Object.create(null) as Record<string, number>, {
  downloading: 0,
  finalizing: 1,
  queued: 2,
  waiting_retry: 3,
  paused: 4,
  failed: 5,
  canceled: 6,
  completed: 7,
});

const stateRank = (state: string) => stateOrder[state] ?? 9;

const sortValue: Record<SortKey, (d: DownloadView) => number> = {
  date: (d) => d.createdAt,
  size: (d) => toNumber(d.total) ?? -1,
  status: (d) => stateRank(d.state),
};

// Lower-cased names and links, kept per view object: a reload brings new objects, and typing in
// the search field should not lower-case ten thousand links on every key.
const searchTexts = new WeakMap<DownloadView, readonly [string, string]>();

function matchesSearch(d: DownloadView, needle: string): boolean {
  let texts = searchTexts.get(d);
  if (texts === undefined) {
    texts = [d.name.toLowerCase(), d.url.toLowerCase()];
    searchTexts.set(d, texts);
  }
  return texts[0].includes(needle) || texts[1].includes(needle);
}

export function visibleRows(
  downloads: readonly DownloadView[],
  view: ViewId,
  search: string,
  sort: Sort,
): DownloadView[] {
  const states = views.find((v) => v.id === view)?.states ?? null;
  const needle = search.trim().toLowerCase();
  const rows = downloads.filter(
    (d) => (states === null || states.includes(d.state)) && (needle === "" || matchesSearch(d, needle)),
  );
  const value = sortValue[sort.key];
  // Array sort is stable: rows equal in key and creation time keep their list order.
  return rows.sort((a, b) => (value(a) - value(b)) * sort.dir || b.createdAt - a.createdAt);
}

// A reload's list, with each view that did not change replaced by the object already held: its
// row is not drawn again and its search text is not lower-cased again.
export function keepUnchanged(previous: readonly DownloadView[], next: DownloadView[]): DownloadView[] {
  if (previous.length === 0) return next;
  const held = new Map(previous.map((d) => [d.id, d]));
  return next.map((d) => {
    const old = held.get(d.id);
    return old && sameRecord(old, d) ? old : d;
  });
}

// A progress event's items as the live map, each item whose figures did not change replaced by
// the one already held, and the held map itself when none changed. The event comes four times a
// second for as long as the program runs: one that carries nothing new draws nothing, and one
// that moves one row draws that row only.
//
// A download stops being reported as soon as its task has ended, but the list learns its new
// state only from the reload that follows: a row that the list still shows running keeps its
// last figures (without a speed, which has stopped) rather than falling back to the bytes of an
// older list, so that it never steps back just before it completes.
export function keepUnchangedLive(
  held: ReadonlyMap<string, ProgressItem>,
  items: readonly ProgressItem[],
  listedRunning: (id: string) => boolean = () => false,
): ReadonlyMap<string, ProgressItem> {
  const next = new Map<string, ProgressItem>();
  let changed = false;
  for (const item of items) {
    const old = held.get(item.id);
    const kept = old && sameRecord(old, item) ? old : item;
    changed ||= kept !== old;
    next.set(item.id, kept);
  }
  for (const [id, old] of held) {
    if (next.has(id) || !listedRunning(id)) continue;
    const kept = old.speed === 0 && old.waitingUntil === null ? old : { ...old, speed: 0, waitingUntil: null };
    changed ||= kept !== old;
    next.set(id, kept);
  }
  return changed || next.size !== held.size ? next : held;
}

function sameRecord<T extends object>(a: T, b: T): boolean {
  for (const key of Object.keys(b) as (keyof T)[]) {
    if (a[key] !== b[key]) return false;
  }
  return Object.keys(a).length === Object.keys(b).length;
}

// The selected downloads in list order, hidden ones included.
export function selectedRows(downloads: readonly DownloadView[], selection: ReadonlySet<string>): DownloadView[] {
  return selection.size === 0 ? [] : downloads.filter((d) => selection.has(d.id));
}

// The selection without ids that left the list; the same set when nothing left.
export function pruneSelection(selection: ReadonlySet<string>, downloads: readonly DownloadView[]): ReadonlySet<string> {
  if (selection.size === 0) return selection;
  const present = new Set(downloads.map((d) => d.id));
  const kept = [...selection].filter((id) => present.has(id));
  return kept.length === selection.size ? selection : new Set(kept);
}

export const toggled = (selection: ReadonlySet<string>, id: string): ReadonlySet<string> => {
  const next = new Set(selection);
  if (!next.delete(id)) next.add(id);
  return next;
};

// ---- Sentences ----

export function deleteQuestion(count: number): string {
  const one = count === 1;
  return `Delete ${count} download${one ? "" : "s"}? The file${one ? " is" : "s are"} permanently deleted from your PC.`;
}

export const deletingNote = (count: number) => `Deleting ${count} download${count === 1 ? "" : "s"}…`;

export const deleteRowQuestion = (name: string) => `Delete "${name}"? The file is permanently deleted from your PC.`;

export const restartQuestion = "Discard the partly downloaded data and start again?";

export const notResumableQuestion = (name: string) =>
  `"${name}" cannot continue where it stopped because the server does not support it.\n\nStart it again from the beginning?`;

export const runningDeleteRefusal = "Pause running downloads before deleting them.";

export const browserVideoQuestion = (link: string) =>
  `The browser sent a video link:\n\n${link}\n\nOpen it in place of the link you are working on?`;

// The small line under the total speed, from the settings as last read.
export function speedLabel(settings: SettingsView | null): string {
  if (settings === null) return "no limit";
  if (settings.schedule.enabled && !settings.scheduleOpen) return `scheduled: starts ${settings.schedule.start}`;
  const limit = toNumber(settings.globalLimit);
  return limit ? `limit ${formatSpeed(limit)}` : "no limit";
}

// running: how many downloads are in a running state.
export function statusLine(running: number, counts: ViewCounts, totalSpeed: number): string {
  let line =
    running > 0
      ? `${running} downloading at ${formatSpeed(totalSpeed)}`
      : counts.queued > 0
        ? "Waiting to start"
        : "Nothing downloading right now";
  if (counts.queued > 0) line += ` · ${counts.queued} in queue`;
  if (counts.completed > 0) line += ` · ${counts.completed} finished`;
  return line;
}

// The status bar's note on an update, or null for a state it has no sentence for.
export function updateNote(status: UpdateStatus): string | null {
  switch (status.state) {
    case "downloading":
      return `Downloading update ${status.version ?? ""}…`;
    case "waiting":
      return `Update ${status.version ?? ""} installs when downloads finish`;
    case "installing":
      return `Installing update ${status.version ?? ""}…`;
    case "error":
      return "Update failed; will retry later";
    default:
      return null;
  }
}

// What a screen reader is told after the list changed: the downloads that finished or failed
// since the list before, then the counts of the status line that moved. Null when neither.
// Past three names a count stands in for them, so that a burst is one short sentence.
export function changeAnnouncement(previous: readonly DownloadView[], next: readonly DownloadView[]): string | null {
  const before = new Map(previous.map((d) => [d.id, d.state]));
  const endedAs = (state: string) =>
    next.filter((d) => d.state === state && before.has(d.id) && before.get(d.id) !== state).map((d) => d.name);
  const ended = [named(endedAs("completed"), "finished"), named(endedAs("failed"), "failed")].filter(
    (part) => part !== "",
  );
  const [was, now] = [statusCounts(previous), statusCounts(next)];
  const moved = statusCountWords.flatMap((words, i) => (was[i] === now[i] ? [] : [`${now[i]} ${words}`]));
  const parts = [...ended, moved.join(", ")].filter((part) => part !== "");
  return parts.length === 0 ? null : parts.join(". ");
}

const statusCountWords = ["downloading", "in queue", "finished"] as const;

function statusCounts(downloads: readonly DownloadView[]): number[] {
  const counts = countViews(downloads);
  return [downloads.filter(isRunning).length, counts.queued, counts.completed];
}

function named(names: readonly string[], what: string): string {
  if (names.length === 0) return "";
  return names.length > 3 ? `${names.length} downloads ${what}` : `${names.join(", ")} ${what}`;
}

// ---- One row ----

export const stateIcons: Readonly<Record<string, IconName>> = Object.assign(Object.create(null) as Record<string, IconName>, {
  downloading: "download",
  finalizing: "check",
  queued: "clock",
  waiting_retry: "restart",
  paused: "pause",
  canceled: "close",
  failed: "alert",
  completed: "check",
});

export const stateIcon = (state: string): IconName => stateIcons[state] ?? "info";

export interface RowFigures {
  total: number | null;
  done: number | null;
  percent: number | null;
  statusText: string;
  subLine: string;
  sizeText: string;
  percentText: string;
}

// A row's figures: the stored view, with the live progress item over it while one exists.
export function rowFigures(d: DownloadView, live: ProgressItem | undefined): RowFigures {
  const completed = d.state === "completed";
  const total = live?.total != null ? toNumber(live.total) : toNumber(d.total);
  const done = completed ? total : live ? toNumber(live.received) : toNumber(d.durable);
  const percent =
    total !== null && total !== 0 && done !== null ? Math.min(100, (done * 100) / total) : completed ? 100 : null;
  const speed = live?.speed ?? null;
  const secondsLeft = total !== null && done !== null && speed !== null && speed > 1 ? (total - done) / speed : null;
  const downloadingLive = d.state === "downloading" && live !== undefined;
  const waitingUntil = downloadingLive ? live.waitingUntil : null;

  let subLine = "";
  if (d.state === "downloading") {
    // A downloading row has a reason only when its start needs one (it started again from the
    // beginning, and why).
    const parts: string[] = d.reason ? [d.reason] : [];
    if (waitingUntil !== null) {
      parts.push(`Retrying at ${formatTimeOfDay(waitingUntil)}`);
    } else if (downloadingLive) {
      if (secondsLeft !== null) parts.push(`${formatTimeLeft(secondsLeft)} left`);
      if (live.workers > 1) parts.push(`${live.workers} connections`);
    }
    subLine = parts.join(" · ");
  } else if (d.state === "failed" || d.state === "waiting_retry") {
    subLine = d.reason ?? "";
  }

  return {
    total,
    done,
    percent,
    statusText: waitingUntil !== null ? "Waiting" : downloadingLive ? formatSpeed(speed) : (stateLabels[d.state] ?? ""),
    subLine,
    sizeText:
      completed || done === null || total === null ? formatBytes(total) : `${formatBytes(done)} / ${formatBytes(total)}`,
    percentText: percent === null ? "" : `${percent < 10 ? percent.toFixed(1) : percent.toFixed(0)}%`,
  };
}

export type RowAction = "pause" | "resume" | "stop" | "open" | "folder" | "remove";

export interface RowButton {
  action: RowAction;
  icon: IconName;
  tooltip: string;
  label: (name: string) => string;
  danger?: true;
}

// The buttons over a row's progress, in order, for its state.
export function rowButtons(state: string): RowButton[] {
  const pausable = pausableStates.has(state);
  const buttons: RowButton[] = [];
  if (pausable) buttons.push({ action: "pause", icon: "pause", tooltip: "Pause", label: (n) => `Pause ${n}` });
  if (stoppedStates.has(state)) {
    buttons.push({ action: "resume", icon: "resume", tooltip: "Resume", label: (n) => `Resume ${n}` });
  }
  if (state === "completed") buttons.push({ action: "open", icon: "open", tooltip: "Open", label: (n) => `Open ${n}` });
  buttons.push({ action: "folder", icon: "folder", tooltip: "Show in folder", label: (n) => `Show ${n} in folder` });
  buttons.push(
    pausable
      ? { action: "stop", icon: "stop", tooltip: "Stop", label: (n) => `Stop ${n}`, danger: true }
      : { action: "remove", icon: "remove", tooltip: "Delete file", label: (n) => `Delete ${n}`, danger: true },
  );
  return buttons;
}
