import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { api, closeWindow, errorMessage } from "./api";
import { toastId } from "./boot";
import { formatBytes, toNumber } from "./format";
import { Icon } from "./Icon";
import type { DownloadDetails, DownloadView } from "./types";

export const toastSeconds = 12;

// The folder the finished file sits in; the destination folder while there is no file.
export function toastFolder(view: DownloadView): string {
  const path = view.finalPath;
  if (path === null) return view.destDir;
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return view.destDir;
  // A file at the root keeps the root itself.
  return cut === 0 ? path.slice(0, 1) : path.slice(0, cut);
}

// The file's extension, short enough for the tile's corner.
export function typeBadge(name: string): string | null {
  const dot = name.lastIndexOf(".");
  if (dot < 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toUpperCase().slice(0, 4);
}

// The page of a toast window: the card of the download that its address names. The window of
// a closed toast keeps its page for the next toast, which only changes the address's fragment
// to its own download: that download gets a card of its own (its countdown, its focus), and
// nothing of the last card's stays.
export function ToastWindow({ first }: { first: string }) {
  const [id, setId] = useState(first);
  useEffect(() => {
    const follow = () => {
      const next = toastId(window.location.hash);
      if (next !== null) setId(next);
    };
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  return <ToastCard key={id} id={id} />;
}

// The card of a toast window. Until the download has been read it draws nothing, so the
// transparent window shows nothing either.
//
// The window comes up without the keyboard focus, which stays with the window the user types
// in: a key meant there must never press Open (Enter or Space would start the file). So Open
// takes the focus only once the user has moved into the toast (a click, the window manager's
// keys) while this card is there, also when the window had the focus for an earlier card, and
// only a toast that had the focus closes when it loses it.
export function ToastCard({ id }: { id: string }) {
  const [details, setDetails] = useState<DownloadDetails | null>(null);
  const [secondsLeft, setSecondsLeft] = useState(toastSeconds);
  // Read by the timer only: hovering must not redraw the card.
  const hovered = useRef(false);
  const closing = useRef(false);
  const acting = useRef(false);
  // The window had the focus while this card was there; the user moved into it meanwhile.
  const hadFocus = useRef(false);
  const movedIn = useRef(false);
  // Drawn from acting: once a command has gone, Open and Show in folder are spent, also when the
  // window then refuses to close, and the focus goes to the close button, which still works.
  const [acted, setActed] = useState(false);
  const openButton = useRef<HTMLButtonElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  // Why the window did not close when asked, if it did not.
  const [refusal, setRefusal] = useState<string | null>(null);

  const close = useCallback(() => {
    if (closing.current) return;
    closing.current = true;
    closeWindow().catch((failure: unknown) => {
      // The card stays as it was: the next tick, the close button, Escape and the focus leaving
      // all ask again.
      closing.current = false;
      setRefusal(errorMessage(failure));
    });
  }, []);

  useEffect(() => {
    let active = true;
    api.details(id).then(
      (answer) => {
        if (active) setDetails(answer);
      },
      () => {
        if (active) close();
      },
    );
    let left = toastSeconds;
    const timer = setInterval(() => {
      if (hovered.current || closing.current) return;
      if (left <= 1) close();
      left -= 1;
      setSecondsLeft(left);
    }, 1000);
    hadFocus.current = document.hasFocus();
    const onFocus = () => {
      hadFocus.current = true;
      movedIn.current = true;
      // A click on a button has already put the focus there.
      if (document.activeElement === null || document.activeElement === document.body) openButton.current?.focus();
    };
    const onBlur = () => {
      if (hadFocus.current) close();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    window.addEventListener("keydown", onKeyDown);
    return () => {
      active = false;
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("keydown", onKeyDown);
    };
  }, [id, close]);

  const drawn = details !== null;
  useLayoutEffect(() => {
    // The user moved in before the card was drawn.
    if (drawn && movedIn.current) openButton.current?.focus();
  }, [drawn]);
  useLayoutEffect(() => {
    if (acted) closeButton.current?.focus();
  }, [acted]);

  if (details === null) return null;
  const view = details.download;
  const badge = typeBadge(view.name);
  const folder = toastFolder(view);

  // One command at most, and the toast goes whatever its answer.
  const act = (command: (id: string) => Promise<unknown>) => {
    if (acting.current) return;
    acting.current = true;
    setActed(true);
    command(id)
      .catch(() => {})
      .finally(close);
  };

  return (
    <div
      className="toast-card"
      role="dialog"
      aria-label="Download complete"
      style={{ "--toast-seconds": `${toastSeconds}s` } as CSSProperties}
      onPointerEnter={() => {
        hovered.current = true;
      }}
      onPointerLeave={() => {
        hovered.current = false;
      }}
    >
      <div className="toast-top">
        <div className="toast-file">
          <Icon name="check" size={18} />
          {badge !== null && <span className="toast-ext">{badge}</span>}
        </div>
        <div className="toast-text">
          <span className="toast-title">Download complete</span>
          <span className="toast-name" title={view.name}>
            {view.name}
          </span>
          <span className="toast-meta" title={folder}>
            {formatBytes(toNumber(view.total))} · {folder}
          </span>
        </div>
        <button type="button" className="toast-x" aria-label="Close" title="Close" ref={closeButton} onClick={close}>
          <Icon name="close" size={14} />
        </button>
      </div>
      <div className="toast-actions">
        <button type="button" className="primary" ref={openButton} disabled={acted} onClick={() => act(api.openFile)}>
          <Icon name="open" size={14} />
          Open
        </button>
        <button type="button" disabled={acted} onClick={() => act(api.showInFolder)}>
          <Icon name="folder" size={14} />
          Show in folder
        </button>
        <span className="toast-count">{secondsLeft > 0 ? `${secondsLeft}s` : ""}</span>
      </div>
      {refusal !== null && (
        <p className="toast-error" role="alert" title={refusal}>
          This window could not close: {refusal}
        </p>
      )}
      <div className="toast-timer" />
    </div>
  );
}
