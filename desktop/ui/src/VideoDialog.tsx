// The dialog for a link to a page of a video site: makes sure the two outside tools are there,
// looks the link up, offers its qualities and queues the chosen one.

import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { api, errorCode, errorMessage, listenMediaInstallProgress } from "./api";
import { formatBytes, isVideoLink, isWebLink, toNumber } from "./format";
import { Modal } from "./Modal";
import type { InstallProgress, VideoProbe } from "./types";

export type VideoPhase = "checking" | "idle" | "need-tools" | "installing" | "probing" | "ready";

export interface VideoDialogProps {
  initialUrl?: string;
  // An ordinary (not video-site) web link typed into the box: the Add dialog takes it over.
  onFile: (link: string) => void;
  onAdded: () => void;
  onClose: () => void;
  // Called at the user's first change of the link box, so that the list window stops replacing
  // the dialog with a newly offered link and nothing typed is lost.
  onEdited?: () => void;
}

// Typing stops for this long before a link is looked up, so that a lookup does not run per key.
export const lookupPause = 500;

const preferredFormat = "video:1080";

// The length of a video: 3725 s is "1:02:05", 65 s "1:05"; none or zero is the empty text.
export function formatDuration(seconds: number | null | undefined): string {
  if (!seconds || !Number.isFinite(seconds) || seconds < 0) return "";
  const total = Math.floor(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// Whole percent of the tool being downloaded, or null while its size is not known.
export function installPercent(progress: InstallProgress | null): number | null {
  if (!progress || !progress.total) return null;
  return Math.round((progress.received * 100) / progress.total);
}

function defaultFormat(probe: VideoProbe): string | null {
  if (probe.choices.some((choice) => choice.id === preferredFormat)) return preferredFormat;
  return probe.choices[0]?.id ?? null;
}

export function VideoDialog({ initialUrl, onFile, onAdded, onClose, onEdited }: VideoDialogProps) {
  const fieldId = useId();
  const [text, setText] = useState(initialUrl ?? "");
  const [phase, setPhase] = useState<VideoPhase>("checking");
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [probe, setProbe] = useState<VideoProbe | null>(null);
  const [format, setFormat] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  // Read by answers that arrive later, so a ref; the state copy only redraws the button.
  const lookedUpRef = useRef("");
  const [lookedUp, setLookedUp] = useState("");
  const textRef = useRef(text);
  textRef.current = text;
  const edited = useRef(false);

  useEffect(() => {
    let open = true;
    let unsubscribe: (() => void) | null = null;
    listenMediaInstallProgress((payload) => setProgress(payload))
      .then((stop) => {
        if (open) unsubscribe = stop;
        else stop();
      })
      .catch(() => {});
    api
      .mediaStatus()
      .then((installed) => installed === true)
      .catch(() => false)
      .then((installed) => {
        if (open) setPhase(installed ? "idle" : "need-tools");
      });
    return () => {
      open = false;
      unsubscribe?.();
    };
  }, []);

  const lookup = async (raw: string) => {
    const link = raw.trim();
    if (!link) return;
    lookedUpRef.current = link;
    setLookedUp(link);
    setError(null);
    setProbe(null);
    setFormat(null);
    setPhase("probing");
    try {
      const result = await api.mediaProbe(link);
      // An answer for a link that has since been replaced must not pair with the new one.
      if (lookedUpRef.current !== link) return;
      setProbe(result);
      setFormat(defaultFormat(result));
      setPhase("ready");
    } catch (failure) {
      if (lookedUpRef.current !== link) return;
      if (errorCode(failure) === "tools_missing") {
        setPhase("need-tools");
      } else {
        setError(errorMessage(failure));
        setPhase("idle");
      }
    }
  };

  useEffect(() => {
    const candidate = text.trim();
    if (!isWebLink(candidate) || !isVideoLink(candidate)) return;
    if (candidate === lookedUpRef.current) return;
    if (phase === "checking" || phase === "need-tools" || phase === "installing") return;
    const timer = setTimeout(() => void lookup(candidate), lookupPause);
    return () => clearTimeout(timer);
  }, [text, phase]);

  // The first change by the user, of the link or of the quality, is reported once.
  const markEdited = () => {
    if (edited.current) return;
    edited.current = true;
    onEdited?.();
  };

  const onEdit = (value: string) => {
    setText(value);
    markEdited();
    const trimmed = value.trim();
    if (isWebLink(value) && !isVideoLink(trimmed)) onFile(trimmed);
  };

  const install = async () => {
    setError(null);
    setPhase("installing");
    try {
      await api.mediaInstall();
    } catch (failure) {
      setError(errorMessage(failure));
      setPhase("need-tools");
      return;
    }
    const link = textRef.current.trim();
    if (link) void lookup(link);
    else setPhase("idle");
  };

  // Only the link whose lookup is shown may be queued with one of its formats.
  const canDownload =
    phase === "ready" && format !== null && !adding && text.trim() === lookedUp;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canDownload || format === null) return;
    setAdding(true);
    try {
      await api.mediaAdd(text.trim(), format);
      onAdded();
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setAdding(false);
    }
  };

  const percent = installPercent(progress);
  const stageName = progress?.stage === "ffmpeg" ? "Downloading FFmpeg" : "Downloading yt-dlp";
  const meta = probe
    ? [probe.uploader, probe.site, formatDuration(probe.duration)].filter((part) => part).join(" · ")
    : "";

  return (
    <Modal title="Add download" onClose={onClose}>
      <form className="form video" data-phase={phase} onSubmit={submit}>
        <label htmlFor={fieldId}>
          <span>
            Video link <span className="hint">YouTube, Instagram, Facebook, X, Reddit and more</span>
          </span>
        </label>
        <div className="url-box">
          <input
            id={fieldId}
            aria-label="Video link"
            value={text}
            placeholder="Paste a YouTube, Instagram or other video link"
            disabled={phase === "installing"}
            aria-busy={phase === "probing"}
            spellCheck={false}
            onChange={(event) => onEdit(event.target.value)}
          />
          {phase === "probing" && <span className="spinner" />}
        </div>

        {(phase === "need-tools" || phase === "installing") && (
          <div className="tools-card">
            <b>One-time setup</b>
            <p className="hint">
              Video downloads use two free tools: <b>yt-dlp</b> finds the video and <b>FFmpeg</b>{" "}
              joins picture and sound. About 95 MB, downloaded once from their official sources and
              checked for safety.
            </p>
            {phase === "need-tools" && (
              <button type="button" className="primary" onClick={() => void install()}>
                Install video tools
              </button>
            )}
            {phase === "installing" && (
              // Only the stage is spoken as it changes: the percent moves many times a second and
              // is there to be asked for, on the bar.
              <div className="install-progress">
                <div
                  className="bar"
                  role="progressbar"
                  aria-label={stageName}
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={percent ?? undefined}
                >
                  <div className="fill" style={{ width: `${Math.min(percent ?? 5, 100)}%` }} />
                </div>
                <span className="hint">
                  <span role="status">{stageName}</span>
                  {percent === null ? "…" : ` · ${percent}%`}
                </span>
              </div>
            )}
          </div>
        )}

        {phase === "probing" && (
          <div className="video-card loading" role="status" aria-label="Looking up the video">
            <div className="skel thumb" />
            <div className="video-meta">
              <div className="skel line" />
              <div className="skel line short" />
              <span className="hint">Looking up the video…</span>
            </div>
          </div>
        )}

        {phase === "ready" && probe && (
          <>
            <div className="video-card">
              {probe.thumbnail && <img src={probe.thumbnail} width={160} height={90} alt="" />}
              <div className="video-meta">
                <b className="title" title={probe.title}>
                  {probe.title}
                </b>
                <span className="hint">{meta}</span>
              </div>
            </div>
            <fieldset className="qualities">
              <legend>Quality</legend>
              {probe.choices.map((choice) => {
                const size = toNumber(choice.size);
                return (
                  <label key={choice.id} className={choice.id === format ? "quality on" : "quality"}>
                    <input
                      type="radio"
                      name="quality"
                      value={choice.id}
                      checked={choice.id === format}
                      onChange={() => {
                        markEdited();
                        setFormat(choice.id);
                      }}
                    />
                    <span>{choice.label}</span>
                    <span className="hint">{size === null ? "" : `~${formatBytes(size)}`}</span>
                  </label>
                );
              })}
            </fieldset>
          </>
        )}

        {error !== null && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <p className="hint legal">
          Download only videos you have the right to save. DRM-protected services (Netflix, Prime
          Video, Hotstar, Spotify) aren't supported.
        </p>
        <div className="actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={!canDownload}>
            Download
          </button>
        </div>
      </form>
    </Modal>
  );
}
