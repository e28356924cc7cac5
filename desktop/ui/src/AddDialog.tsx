import { useEffect, useId, useRef, useState, type ChangeEvent, type FormEvent } from "react";
import { api, errorMessage, pickFolder, type PickFolderOptions } from "./api";
import { isVideoLink } from "./format";
import { kbToByteText, limitMessage, readTypedLimit } from "./limits";
import { Modal } from "./Modal";
import type { AddRequest, Priority } from "./types";

export interface AddDialogProps {
  // Put in the links box at opening.
  initialUrl?: string | null;
  // Shown at opening: why these links could not be added when they were handed over.
  initialError?: string | null;
  defaultDir: string;
  // The box holds exactly one video-site link: the video dialog takes it from here.
  onVideo: (link: string) => void;
  onAdded: () => void;
  onClose: () => void;
  // Called at the user's first change: from then on the list window keeps this dialog rather
  // than replacing it with a newly offered link.
  onEdited?: () => void;
}

// The most links one add takes (the native side refuses more): said in the dialog before the
// click, rather than after it.
export const maxLinksAtOnce = 1000;
export const tooManyLinksNote = `At most ${maxLinksAtOnce} links are added at once.`;

// Any run of white space separates two links, line breaks and blanks alike.
export function splitLinks(text: string): string[] {
  return text.split(/\s+/).filter((piece) => piece !== "");
}

export function AddDialog({ initialUrl, initialError, defaultDir, onVideo, onAdded, onClose, onEdited }: AddDialogProps) {
  const [linksText, setLinksText] = useState(initialUrl ?? "");
  const [folder, setFolder] = useState(defaultDir);
  const [filename, setFilename] = useState("");
  const [sha256, setSha256] = useState("");
  const [priority, setPriority] = useState<Priority>("normal");
  const [limitText, setLimitText] = useState("");
  const [startLater, setStartLater] = useState(false);
  const [error, setError] = useState<string | null>(initialError ?? null);
  const [busy, setBusy] = useState(false);
  // The state above is drawn a moment after it is set; two submits in one moment must still
  // send one request.
  const sending = useRef(false);
  // Answers that arrive after the list window has taken the dialog away are not acted on.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  const folderId = useId();
  const edited = useRef(false);
  // Wraps a field's setter so that the first change by the user is reported.
  const edit =
    <T,>(set: (value: T) => void) =>
    (value: T) => {
      if (!edited.current) {
        edited.current = true;
        onEdited?.();
      }
      set(value);
    };

  const links = splitLinks(linksText);
  const single = links.length <= 1;
  const tooMany = links.length > maxLinksAtOnce;

  const onLinksChange = (event: ChangeEvent<HTMLTextAreaElement>) => {
    const text = event.target.value;
    edit(setLinksText)(text);
    const pieces = splitLinks(text);
    if (pieces.length === 1 && isVideoLink(pieces[0]!)) onVideo(pieces[0]!);
  };

  const browse = async () => {
    const options: PickFolderOptions = { directory: true };
    if (folder !== "") options.defaultPath = folder;
    try {
      const chosen = await pickFolder(options);
      if (open.current && chosen !== null) edit(setFolder)(chosen);
    } catch (failure) {
      if (open.current) setError(errorMessage(failure));
    }
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (sending.current || links.length === 0 || tooMany) return;
    setError(null);
    const limit = readTypedLimit(limitText);
    if (limit.kind === "invalid") {
      setError(limitMessage);
      return;
    }
    sending.current = true;
    setBusy(true);
    const request: AddRequest = {
      urls: links,
      destDir: folder,
      filename: single && filename.trim() !== "" ? filename.trim() : null,
      expectedSha256: single && sha256.trim() !== "" ? sha256.trim() : null,
      priority,
      rateLimit: limit.kind === "kb" ? kbToByteText(limit.digits) : null,
      startLater,
    };
    try {
      await api.add(request);
      if (open.current) onAdded();
    } catch (failure) {
      if (open.current) setError(errorMessage(failure));
    } finally {
      sending.current = false;
      if (open.current) setBusy(false);
    }
  };

  return (
    <Modal title="Add download" onClose={onClose}>
      <form className="form" onSubmit={submit}>
        <label>
          <span>
            Links <span className="hint">one per line</span>
          </span>
          <textarea
            rows={4}
            required
            value={linksText}
            onChange={onLinksChange}
            placeholder="https://example.com/files/archive.zip"
          />
        </label>
        <div className="labelled">
          <label htmlFor={folderId}>Save to</label>
          <div className="row">
            <input id={folderId} required value={folder} onChange={(e) => edit(setFolder)(e.target.value)} />
            <button type="button" onClick={browse}>
              Browse…
            </button>
          </div>
        </div>
        {single && (
          <div className="grid2">
            <label>
              <span>
                File name <span className="hint">optional</span>
              </span>
              <input
                value={filename}
                onChange={(e) => edit(setFilename)(e.target.value)}
                placeholder="from the server"
              />
            </label>
            <label>
              <span>
                Expected SHA-256 <span className="hint">optional</span>
              </span>
              <input value={sha256} onChange={(e) => edit(setSha256)(e.target.value)} spellCheck={false} />
            </label>
          </div>
        )}
        <div className="grid2">
          <label>
            Priority
            <select value={priority} onChange={(e) => edit(setPriority)(e.target.value as Priority)}>
              <option value="high">High</option>
              <option value="normal">Normal</option>
              <option value="low">Low</option>
            </select>
          </label>
          <label>
            <span>
              Speed limit <span className="hint">KB/s, empty for none</span>
            </span>
            <input inputMode="numeric" value={limitText} onChange={(e) => edit(setLimitText)(e.target.value)} />
          </label>
        </div>
        <label className="check">
          <input type="checkbox" checked={startLater} onChange={(e) => edit(setStartLater)(e.target.checked)} />
          Add paused (start later)
        </label>
        {tooMany && (
          <p className="error" role="alert">
            {tooManyLinksNote}
          </p>
        )}
        {error !== null && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={busy || links.length === 0 || tooMany}>
            {links.length >= 2 ? `Add ${links.length} downloads` : "Download"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
