// The main window: toolbar, the download table, the status bar, and the dialogs and menus over
// them. It keeps the list as the native side last reported it and the live progress beside
// it, and turns the user's actions into commands, one download at a time.

import {
  useCallback,
  useEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { flushSync } from "react-dom";
import {
  api,
  errorCode,
  errorMessage,
  listenClipboardLink,
  listenDownloadHandoff,
  listenDownloadProgress,
  listenDownloadStateChanged,
  listenLinksRefused,
  listenTimeZone,
  listenUpdateStatus,
  listenVideoLink,
} from "./api";
import { Announcer } from "./Announcer";
import { ContextMenu, type MenuEntry } from "./ContextMenu";
import { AddDialog, DetailsDialog, SettingsDialog, VideoDialog } from "./dialogs";
import { dialogReducer, initialDialogs } from "./dialogState";
import { DownloadTable } from "./DownloadTable";
import { stepPulse, type RowHandlers } from "./DownloadRow";
import {
  browserVideoQuestion,
  countViews,
  deleteQuestion,
  deleteRowQuestion,
  deletingNote,
  initialSort,
  isPausable,
  isRunning,
  isStoppable,
  isStopped,
  keepUnchanged,
  keepUnchangedLive,
  nextSort,
  notResumableQuestion,
  pruneSelection,
  restartQuestion,
  runningDeleteRefusal,
  selectedRows,
  speedLabel,
  statusLine,
  toggled,
  updateNote,
  views,
  visibleRows,
  type RowAction,
  type Sort,
  type SortKey,
  type ViewId,
} from "./downloads";
import { formatSpeed, isVideoLink, setTimeZone } from "./format";
import { Icon, type IconName } from "./Icon";
import { dialogShown } from "./Modal";
import type {
  DownloadView,
  Priority,
  ProgressItem,
  ProgressPayload,
  SettingsView,
  UpdateStatus,
} from "./types";
import { ViewMenu } from "./ViewMenu";

type Command = (id: string) => Promise<unknown>;
type RowTest = (d: DownloadView) => boolean;

const everyRow: RowTest = () => true;
const noIds: ReadonlySet<string> = new Set();
const noLive: ReadonlyMap<string, ProgressItem> = new Map();

const extOpenedKey = "br-ext-opened";
const reloadDelayMs = 120;
const arrivalMs = 4200;

function readExtOpened(): boolean {
  try {
    return window.localStorage.getItem(extOpenedKey) === "1";
  } catch {
    return false;
  }
}

const rowCommands: Record<Exclude<RowAction, "remove">, Command> = {
  pause: api.pause,
  resume: api.resume,
  stop: api.cancel,
  open: api.openFile,
  folder: api.showInFolder,
};

const priorities: readonly Priority[] = ["high", "normal", "low"];

export function App() {
  const [downloads, setDownloads] = useState<readonly DownloadView[]>([]);
  const [live, setLive] = useState(noLive);
  const [totalSpeed, setTotalSpeed] = useState(0);
  const [selection, setSelection] = useState(noIds);
  const [view, setView] = useState<ViewId>("all");
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<Sort>(initialSort);
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [arriving, setArriving] = useState(noIds);
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus | null>(null);
  const [extOpened, setExtOpened] = useState(readExtOpened);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  // What the window is busy with, while a long action runs.
  const [busy, setBusy] = useState<string | null>(null);
  const [dialogs, dispatch] = useReducer(dialogReducer, initialDialogs);
  // A link that the video dialog hands to the add dialog while the settings are unread waits
  // here, with the video dialog that holds it, for a read that gives them; a read that fails
  // leaves the link in that dialog rather than losing it with the add dialog that cannot open.
  const [handover, setHandover] = useState<{ link: string; key: number } | null>(null);

  const root = useRef<HTMLDivElement>(null);
  // What the stable handlers below read when they run, rather than what they saw when made.
  const current = useRef({ downloads, selection, dialogs, settings });
  current.current = { downloads, selection, dialogs, settings };
  const selectedNow = () => selectedRows(current.current.downloads, current.current.selection);

  const reloadList = useCallback(async () => {
    try {
      const list = await api.list();
      // Anything but a list (a stand-in's null) leaves the rows as they were.
      if (!Array.isArray(list)) return;
      setDownloads((held) => keepUnchanged(held, list));
      setSelection((selected) => pruneSelection(selected, list));
    } catch (failure) {
      setNotice(errorMessage(failure));
    }
  }, []);

  const reloadSettings = useCallback(async () => {
    try {
      setSettings(await api.settings());
    } catch (failure) {
      setNotice(errorMessage(failure));
    }
  }, []);

  const offerLink = useCallback((link: string) => {
    dispatch(isVideoLink(link) ? { type: "offer-video", link } : { type: "offer-add", link });
  }, []);

  const startAdd = useCallback(async () => {
    let link: string | null = null;
    try {
      const copied = await api.clipboardLink();
      if (typeof copied === "string" && copied !== "") link = copied;
    } catch {
      // No link offered.
    }
    if (link !== null && isVideoLink(link)) dispatch({ type: "offer-video", link });
    else dispatch({ type: "offer-add", link });
  }, []);

  // One command per row, in list order, each awaited before the next; a failure is reported
  // with the row's name and the rest still run.
  const runOnRows = useCallback(
    async (command: Command, test: RowTest = everyRow, rows?: readonly DownloadView[]) => {
      for (const row of rows ?? selectedNow()) {
        if (!test(row)) continue;
        try {
          await command(row.id);
        } catch (failure) {
          if (errorCode(failure) !== "not_resumable") {
            setNotice(`${row.name}: ${errorMessage(failure)}`);
          } else if (window.confirm(notResumableQuestion(row.name))) {
            try {
              await api.restart(row.id);
            } catch (again) {
              setNotice(errorMessage(again));
            }
          }
        }
      }
      await reloadList();
    },
    [reloadList],
  );

  // The selected rows go in one call, however many: thousands of them take a moment even so,
  // which the window shows (busy) until the list is read again. A kept row is reported with its
  // name, as runOnRows reports a failure.
  const deleting = useRef(false);
  const deleteSelected = useCallback(() => {
    const rows = selectedNow();
    if (rows.length === 0 || deleting.current) return;
    if (rows.some(isRunning)) {
      setNotice(runningDeleteRefusal);
      return;
    }
    if (!window.confirm(deleteQuestion(rows.length))) return;
    deleting.current = true;
    setBusy(deletingNote(rows.length));
    void (async () => {
      try {
        const kept = await api.removeMany(rows.map((d) => d.id));
        if (Array.isArray(kept) && kept.length > 0) {
          const last = kept.at(-1)!;
          const name = rows.find((d) => d.id === last.id)?.name ?? last.id;
          setNotice(`${name}: ${last.message}`);
        }
      } catch (failure) {
        setNotice(errorMessage(failure));
      }
      await reloadList();
      deleting.current = false;
      setBusy(null);
    })();
  }, [reloadList]);

  const restartSelected = useCallback(() => {
    if (window.confirm(restartQuestion)) void runOnRows(api.restart, (d) => !isRunning(d));
  }, [runOnRows]);

  const copyLinks = useCallback(async () => {
    try {
      await navigator.clipboard.writeText(
        selectedNow()
          .map((d) => d.url)
          .join("\n"),
      );
    } catch (failure) {
      setNotice(errorMessage(failure));
    }
  }, []);

  // Start: the web view's own menu only over text fields, the first reads, and the events.
  useEffect(() => {
    const onContextMenu = (event: MouseEvent) => {
      if (!(event.target instanceof Element && event.target.closest("input, textarea"))) event.preventDefault();
    };
    document.addEventListener("contextmenu", onContextMenu);
    void reloadList();
    void reloadSettings();

    // A hidden window (in the tray, or minimized) shows nobody its figures: the reports that
    // come meanwhile, four a second, are held rather than drawn, and the last of them is drawn
    // when the window shows again.
    let unseen: ProgressPayload | null = null;
    // Looked up only for a download that the report no longer names, which is rare.
    const listedRunning = (id: string) => {
      const row = current.current.downloads.find((d) => d.id === id);
      return row !== undefined && isRunning(row);
    };
    const showProgress = (progress: ProgressPayload) => {
      setLive((held) => keepUnchangedLive(held, progress.items, listedRunning));
      setTotalSpeed(progress.totalSpeed);
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden" || unseen === null) return;
      showProgress(unseen);
      unseen = null;
    };
    document.addEventListener("visibilitychange", onVisibility);

    // Dates are shown in the system's zone, which the page's engine does not follow: the native
    // side names it, asked once the page hears of its changes, unless a change came first.
    let zoneHeard = false;
    const zone = listenTimeZone((name) => {
      zoneHeard = true;
      setTimeZone(name);
    });
    zone
      .then(() => api.timeZone())
      .then(
        (name) => {
          if (!zoneHeard) setTimeZone(name);
        },
        () => {},
      );

    let reloadTimer: ReturnType<typeof setTimeout> | undefined;
    const arrivalTimers = new Set<ReturnType<typeof setTimeout>>();
    const subscriptions = [
      zone,
      // A burst of changes is one reload, 120 ms after its first change.
      listenDownloadStateChanged(() => {
        if (reloadTimer !== undefined) return;
        reloadTimer = setTimeout(() => {
          reloadTimer = undefined;
          void reloadList();
        }, reloadDelayMs);
      }),
      listenDownloadProgress((progress) => {
        if (document.visibilityState === "hidden") {
          unseen = progress;
          return;
        }
        // Drawn at once, with the pulse's step, so that the report is one frame: left to React's
        // scheduler, its render comes in a task of its own after the step's frame.
        flushSync(() => showProgress(progress));
        if (progress.items.length > 0) stepPulse(root.current);
      }),
      listenDownloadHandoff((handoff) => {
        const ids = handoff.ids;
        setArriving((glowing) => new Set([...glowing, ...ids]));
        void reloadList();
        // Ends exactly these glows, even for an id that a later hand-off named again.
        const timer = setTimeout(() => {
          arrivalTimers.delete(timer);
          setArriving((glowing) => {
            const rest = new Set(glowing);
            for (const id of ids) rest.delete(id);
            return rest;
          });
        }, arrivalMs);
        arrivalTimers.add(timer);
      }),
      listenClipboardLink(offerLink),
      listenVideoLink((link) => {
        if (!current.current.dialogs.video?.edited) dispatch({ type: "offer-video", link });
        else if (window.confirm(browserVideoQuestion(link))) dispatch({ type: "replace-video", link });
      }),
      listenUpdateStatus((status) => setUpdateStatus(status.state === "none" ? null : status)),
      // Offered again with why, so that they are not lost; over an add dialog the user typed
      // in, only told.
      listenLinksRefused(({ links, message }) => {
        if (current.current.dialogs.add?.edited) setNotice(`${links.join(", ")}: ${message}`);
        else dispatch({ type: "offer-add", link: links.join("\n"), error: message });
      }),
    ];

    return () => {
      document.removeEventListener("contextmenu", onContextMenu);
      document.removeEventListener("visibilitychange", onVisibility);
      clearTimeout(reloadTimer);
      for (const timer of arrivalTimers) clearTimeout(timer);
      for (const subscription of subscriptions) {
        subscription.then(
          (unsubscribe) => unsubscribe(),
          () => {},
        );
      }
    };
  }, [reloadList, reloadSettings, offerLink]);

  const counts = useMemo(() => countViews(downloads), [downloads]);
  const rows = useMemo(() => visibleRows(downloads, view, search, sort), [downloads, view, search, sort]);
  const selected = useMemo(() => selectedRows(downloads, selection), [downloads, selection]);
  const running = useMemo(() => downloads.filter(isRunning).length, [downloads]);
  const status = statusLine(running, counts, totalSpeed);
  const viewOptions = useMemo(
    () => views.map(({ id, label, color }) => ({ id, label, color, count: counts[id] })),
    [counts],
  );

  const rowHandlers = useMemo<Omit<RowHandlers, "isNew">>(
    () => ({
      onSelect: (id) => setSelection((chosen) => toggled(chosen, id)),
      onAction: (id, action) => {
        const row = current.current.downloads.find((d) => d.id === id);
        if (!row) return;
        if (action !== "remove") void runOnRows(rowCommands[action], everyRow, [row]);
        else if (window.confirm(deleteRowQuestion(row.name))) void runOnRows(api.remove, everyRow, [row]);
      },
      onMenu: (id, x, y) => {
        setSelection((chosen) => (chosen.has(id) ? chosen : new Set([id])));
        setMenu({ x, y });
      },
      onOpen: (id) => {
        const row = current.current.downloads.find((d) => d.id === id);
        if (row?.state === "completed") void runOnRows(api.openFile, everyRow, [row]);
      },
    }),
    [runOnRows],
  );

  const onSelectAll = useCallback(
    (select: boolean) => setSelection(select ? new Set(rows.map((d) => d.id)) : noIds),
    [rows],
  );
  const clearSelection = useCallback(() => setSelection(noIds), []);
  const selectOnly = useCallback((id: string) => setSelection(new Set([id])), []);
  const onSort = useCallback((key: SortKey) => setSort((now) => nextSort(now, key)), []);
  const onStartAdd = useCallback(() => void startAdd(), [startAdd]);
  const onView = useCallback((id: string) => setView(id as ViewId), []);

  // ---- Dialogs ----

  const addCallbacks = useMemo(
    () => ({
      onVideo: (link: string) => dispatch({ type: "add-to-video", link }),
      onClose: () => dispatch({ type: "close-add" }),
      onAdded: () => {
        dispatch({ type: "close-add" });
        void reloadList();
      },
      onEdited: () => dispatch({ type: "add-edited" }),
    }),
    [reloadList],
  );
  const videoCallbacks = useMemo(
    () => ({
      onFile: (link: string) => {
        const { settings: read, dialogs: open } = current.current;
        if (read === null && open.video !== null) setHandover({ link, key: open.video.key });
        else dispatch({ type: "video-to-add", link });
      },
      onClose: () => dispatch({ type: "close-video" }),
      onAdded: () => {
        dispatch({ type: "close-video" });
        void reloadList();
      },
      onEdited: () => dispatch({ type: "video-edited" }),
    }),
    [reloadList],
  );
  const detailsCallbacks = useMemo(
    () => ({
      onClose: () => dispatch({ type: "close-details" }),
      onError: (text: string) => setNotice(text),
    }),
    [],
  );
  const settingsCallbacks = useMemo(
    () => ({
      onClose: () => dispatch({ type: "close-settings", saved: false }),
      onSaved: () => {
        dispatch({ type: "close-settings", saved: true });
        void reloadSettings();
      },
    }),
    [reloadSettings],
  );

  // The add and settings dialogs need the settings. When the read at start failed, asking for
  // either (or a hand-over from the video dialog) reads them again; when that fails too, the
  // request is dropped and the notice says why.
  const wantsSettings = settings === null && (dialogs.add !== null || dialogs.settings.open || handover !== null);
  useEffect(() => {
    if (!wantsSettings) return;
    let waiting = true;
    api.settings().then(
      (read) => {
        if (waiting) setSettings(read);
      },
      (failure) => {
        if (!waiting) return;
        setNotice(errorMessage(failure));
        setHandover(null);
        dispatch({ type: "close-add" });
        dispatch({ type: "close-settings", saved: false });
      },
    );
    return () => {
      waiting = false;
    };
  }, [wantsSettings]);
  useEffect(() => {
    if (settings === null || handover === null) return;
    setHandover(null);
    if (dialogs.video?.key === handover.key) dispatch({ type: "video-to-add", link: handover.link });
  }, [settings, handover, dialogs.video]);

  // Each open dialog with its place in the stack; the add and settings dialogs need the settings.
  const shown: [number, ReactNode][] = [];
  if (AddDialog && dialogs.add && settings) {
    const { key, initialUrl, error } = dialogs.add;
    shown.push([
      key,
      <AddDialog
        key={`add-${key}`}
        defaultDir={settings.defaultDir}
        initialUrl={initialUrl}
        initialError={error ?? null}
        {...addCallbacks}
      />,
    ]);
  }
  if (VideoDialog && dialogs.video) {
    const { key, link } = dialogs.video;
    shown.push([key, <VideoDialog key={`video-${key}`} initialUrl={link} {...videoCallbacks} />]);
  }
  if (DetailsDialog && dialogs.details) {
    const { key, id } = dialogs.details;
    shown.push([
      key,
      <DetailsDialog key={`details-${key}`} id={id} live={live.get(id) ?? null} {...detailsCallbacks} />,
    ]);
  }
  if (SettingsDialog && dialogs.settings.open && settings) {
    const { key, section } = dialogs.settings;
    shown.push([
      key,
      <SettingsDialog key={`settings-${key}`} settings={settings} initialSection={section} {...settingsCallbacks} />,
    ]);
  }
  shown.sort((a, b) => a[0] - b[0]);
  const dialogOpen = shown.length > 0;

  // A dialog that opens (Ctrl+N, a copied link, the browser) takes the place of the row menu:
  // it is gone in the same drawing, and forgotten after it.
  const menuShown = menu !== null && !dialogOpen;
  useEffect(() => {
    if (dialogOpen) setMenu(null);
  }, [dialogOpen]);

  // ---- Context menu ----

  const menuEntries = (): MenuEntry[] => {
    const single = selected.length === 1 ? selected[0] : undefined;
    const none = selected.length === 0;
    const entry = (icon: IconName, label: string, disabled: boolean, onSelect: () => void) =>
      ({ kind: "item", icon, label, disabled, onSelect }) as const;
    const onSingle = (act: (row: DownloadView) => void) => () => {
      if (single) act(single);
    };
    const separator: MenuEntry = { kind: "separator" };
    return [
      entry("open", "Open", single?.state !== "completed", onSingle((row) => void runOnRows(api.openFile, everyRow, [row]))),
      entry("folder", "Show in folder", !single, onSingle((row) => void runOnRows(api.showInFolder, everyRow, [row]))),
      entry("details", "Details", !single, onSingle((row) => dispatch({ type: "open-details", id: row.id }))),
      separator,
      entry("resume", "Resume", !selected.some(isStopped), () => void runOnRows(api.resume, isStopped)),
      entry("pause", "Pause", !selected.some(isPausable), () => void runOnRows(api.pause, isPausable)),
      entry("stop", "Stop", !selected.some(isStoppable), () => void runOnRows(api.cancel, isStoppable)),
      entry("restart", "Download again", !selected.some((d) => !isRunning(d)), restartSelected),
      separator,
      ...priorities.map((level) =>
        entry(
          single?.priority === level ? "check" : "flag",
          `${level[0]!.toUpperCase()}${level.slice(1)} priority`,
          none,
          () => void runOnRows((id) => api.setPriority(id, level)),
        ),
      ),
      separator,
      entry("copy", "Copy link", none, () => void copyLinks()),
      { ...entry("remove", "Delete", none || busy !== null, deleteSelected), hint: "Del", danger: true },
    ];
  };

  // ---- Keys ----

  // Heard on the document, whatever has the focus: a focused button that goes away (the
  // selection tools after Delete or Escape) leaves the focus on the body. Dialogs on screen and
  // menus keep their own Escape from getting here; a dialog that has drawn nothing yet (details
  // still being read) holds no keys, and Escape drops it.
  const keys = useRef({ hasSelection: false, details: false, deleteSelected, startAdd });
  keys.current = { hasSelection: selection.size > 0, details: dialogs.details !== null, deleteSelected, startAdd };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const now = keys.current;
      if (event.key === "Escape") {
        if (dialogShown()) return;
        if (now.details) dispatch({ type: "close-details" });
        else if (now.hasSelection) setSelection(noIds);
      } else if (event.key === "Delete") {
        if (now.hasSelection && !dialogShown() && !withModifier(event)) now.deleteSelected();
      } else if ((event.ctrlKey || event.metaKey) && isLetterN(event)) {
        event.preventDefault();
        void now.startAdd();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);

  const attention = settings !== null && !settings.extensionSeen && !extOpened;
  const openExtension = () => {
    try {
      window.localStorage.setItem(extOpenedKey, "1");
    } catch {
      // Only the dot's memory is lost.
    }
    setExtOpened(true);
    dispatch({ type: "open-settings", section: "browser" });
  };

  const note = updateStatus ? updateNote(updateStatus) : null;

  return (
    <div ref={root} className={busy === null ? "app" : "app busy"}>
      <header className="toolbar" role="toolbar" aria-label="Downloads">
        {selected.length === 0 ? (
          <>
            <button type="button" className="primary" title="Add a link or video (Ctrl+N)" onClick={onStartAdd}>
              <Icon name="add" />
              Add download
            </button>
            <ViewMenu value={view} options={viewOptions} onChange={onView} />
            <label className="search">
              <Icon name="search" size={14} />
              <input
                type="search"
                placeholder="Search: youtube, .mp4, iso…"
                aria-label="Search downloads"
                value={search}
                onChange={(event) => setSearch(event.currentTarget.value)}
              />
            </label>
          </>
        ) : (
          <>
            <button
              type="button"
              className="icon ghost"
              title="Clear selection (Esc)"
              aria-label="Clear selection"
              onClick={clearSelection}
            >
              <Icon name="close" />
            </button>
            <span className="sel-count">{selected.length} selected</span>
            <span className="sep" />
            <ToolButton icon="resume" word="Resume" disabled={!selected.some(isStopped)} onClick={() => void runOnRows(api.resume, isStopped)} />
            <ToolButton icon="pause" word="Pause" disabled={!selected.some(isPausable)} onClick={() => void runOnRows(api.pause, isPausable)} />
            <ToolButton icon="stop" word="Stop" disabled={!selected.some(isStoppable)} onClick={() => void runOnRows(api.cancel, isStoppable)} />
            <ToolButton
              icon="folder"
              word="Folder"
              disabled={selected.length !== 1}
              onClick={() => void runOnRows(api.showInFolder, everyRow, selected.slice(0, 1))}
            />
            <ToolButton icon="remove" word="Delete" danger disabled={busy !== null} onClick={deleteSelected} />
          </>
        )}
        <span className="spacer" />
        <div className="speed">
          <span className="speed-value">{formatSpeed(totalSpeed)}</span>
          <span className="speed-label">{speedLabel(settings)}</span>
        </div>
        <button
          type="button"
          className="icon ghost ext-btn"
          aria-label={attention ? "Browser extension: not set up yet" : "Browser extension"}
          title={attention ? "Set up the browser extension" : "Browser extension"}
          onClick={openExtension}
        >
          <Icon name="browser" size={18} />
          {attention && <span className="attn" />}
        </button>
        <button
          type="button"
          className="icon ghost"
          aria-label="Settings"
          title="Settings"
          onClick={() => dispatch({ type: "open-settings" })}
        >
          <Icon name="settings" size={18} />
        </button>
      </header>

      <main className="main">
        {notice !== null && (
          <div className="notice" role="alert">
            <span>{notice}</span>
            <button type="button" className="link" onClick={() => setNotice(null)}>
              Dismiss
            </button>
          </div>
        )}
        <DownloadTable
          rows={rows}
          total={downloads.length}
          selection={selection}
          sort={sort}
          live={live}
          arriving={arriving}
          onSelectAll={onSelectAll}
          onSort={onSort}
          onClearSelection={clearSelection}
          onSelectOnly={selectOnly}
          onStartAdd={onStartAdd}
          handlers={rowHandlers}
        />
      </main>

      <footer className="statusbar">
        <span>{status}</span>
        {busy !== null && (
          <span className="busy-note" role="status">
            <span className="spinner" aria-hidden="true" />
            {busy}
          </span>
        )}
        <span className="spacer" />
        {updateStatus && note !== null && (
          <span className={`update-note ${updateStatus.state}`} role="status">
            {note}
          </span>
        )}
        <span className="muted">Brastow Downloader{settings ? ` v${settings.version}` : ""}</span>
      </footer>

      <Announcer downloads={downloads} />
      {menuShown && <ContextMenu x={menu.x} y={menu.y} items={menuEntries()} onClose={() => setMenu(null)} />}
      {shown.map(([, dialog]) => dialog)}
    </div>
  );
}

const withModifier = (event: KeyboardEvent) => event.shiftKey || event.ctrlKey || event.altKey || event.metaKey;

// The letter by what the key writes; on a layout whose keys write no Latin letters (Cyrillic,
// Greek) by where the key sits, as the shortcut is known there.
function isLetterN(event: KeyboardEvent): boolean {
  if (/^[a-z]$/i.test(event.key)) return event.key.toLowerCase() === "n";
  return event.code === "KeyN";
}

function ToolButton({
  icon,
  word,
  disabled = false,
  danger = false,
  onClick,
}: {
  icon: "resume" | "pause" | "stop" | "folder" | "remove";
  word: string;
  disabled?: boolean;
  danger?: boolean;
  onClick: () => void;
}) {
  return (
    <button type="button" className={danger ? "ghost danger" : "ghost"} disabled={disabled} onClick={onClick}>
      <Icon name={icon} />
      <span className="word">{word}</span>
    </button>
  );
}
