import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { api, errorMessage } from "./api";
import { CopyButton } from "./CopyButton";
import { Icon, type IconName } from "./Icon";
import { formatBytes, formatDateTime, formatSpeed, formatTimeLeft, stateLabels, toNumber, useShownTimeZone } from "./format";
import { byteTextToKb, kbToByteText, limitMessage, readTypedLimit } from "./limits";
import { Modal } from "./Modal";
import type { DownloadDetails, DownloadView, Priority, ProgressItem, SegmentView } from "./types";

export const pollMs = 1000;

export interface DetailsDialogProps {
  id: string;
  // The download's item of the latest progress event; absent while that event does not list it.
  live?: ProgressItem | null;
  onClose: () => void;
  onError: (text: string) => void;
}

interface Figures {
  total: number | null;
  received: number | null;
  percent: number;
  speed: number | null;
  timeLeft: number | null;
}

// Live figures win over the polled ones: they arrive four times a second.
export function figuresOf(view: DownloadView, live: ProgressItem | null): Figures {
  const total = live && live.total !== null ? toNumber(live.total) : toNumber(view.total);
  const completed = view.state === "completed";
  const received = completed ? total : live ? toNumber(live.received) : toNumber(view.durable);
  let percent = completed ? 100 : 0;
  if (total !== null && total !== 0 && received !== null) {
    percent = Math.min(100, (received * 100) / total);
  }
  const speed = live ? live.speed : null;
  const timeLeft =
    total !== null && received !== null && speed !== null && speed > 1 ? (total - received) / speed : null;
  return { total, received, percent, speed, timeLeft };
}

// One decimal only where it tells something: below 10 %, and never for 0.
export function percentText(percent: number): string {
  return percent > 0 && percent < 10 ? percent.toFixed(1) : String(Math.round(percent));
}

export interface StripBlock {
  weight: number;
  // Percent of the block that is on disk.
  fill: number;
}

// Each segment takes the strip's width in proportion to its bytes; an empty one still weighs a
// byte, so that it shows.
export function stripBlocks(segments: SegmentView[]): StripBlock[] {
  return segments.map((segment) => {
    const start = toNumber(segment.start) ?? 0;
    const end = toNumber(segment.end) ?? 0;
    const durable = toNumber(segment.durable) ?? start;
    const fill = end > start ? ((durable - start) * 100) / (end - start) : 100;
    return { weight: Math.max(1, end - start), fill: Math.min(100, Math.max(0, fill)) };
  });
}

function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function DetailSection({ icon, title, children }: { icon: IconName; title: string; children: ReactNode }) {
  return (
    <section className="d-section">
      <h3>
        <Icon name={icon} size={14} /> {title}
      </h3>
      {children}
    </section>
  );
}

interface DetailItemProps {
  label: string;
  value: ReactNode;
  mono?: boolean;
  action?: ReactNode;
}

function DetailItem({ label, value, mono = false, action }: DetailItemProps) {
  return (
    <div className="d-item">
      <span className="d-label">{label}</span>
      <span className={mono ? "d-value mono" : "d-value"}>{value}</span>
      {action}
    </div>
  );
}

// Keeps a callback's latest version for timers and answers that outlive the render that set
// them up.
function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

// Each download gets a dialog of its own: opening the details of another one while one is
// shown must not carry over the first one's answer or the limit typed for it.
export function DetailsDialog(props: DetailsDialogProps) {
  return <DownloadDetailsView key={props.id} {...props} />;
}

function DownloadDetailsView({ id, live = null, onClose, onError }: DetailsDialogProps) {
  const [details, setDetails] = useState<DownloadDetails | null>(null);
  const [limitText, setLimitText] = useState("");
  const callbacks = useLatest({ onClose, onError });
  const limitId = useId();
  const priorityId = useId();
  // Its dates move with a change of the zone they are shown in.
  useShownTimeZone();

  useEffect(() => {
    let open = true;
    let answered = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    const stop = () => {
      open = false;
      clearInterval(timer);
    };
    const poll = () => {
      api.details(id).then(
        (answer) => {
          if (!open) return;
          if (!answered) {
            answered = true;
            setLimitText(byteTextToKb(answer.download.rateLimit));
          }
          setDetails(answer);
        },
        (failure: unknown) => {
          if (!open) return;
          callbacks.current.onError(errorMessage(failure));
          // Before its first answer the dialog draws nothing: left open it would hold the
          // window's keys with nothing to close it by, so it goes instead.
          if (!answered) {
            stop();
            callbacks.current.onClose();
          }
        },
      );
    };
    poll();
    timer = setInterval(poll, pollMs);
    return stop;
  }, [id, callbacks]);

  if (details === null) return null;
  const d = details.download;
  const figures = figuresOf(d, live);
  const blocks = figures.total !== null && figures.total !== 0 && details.segments.length > 1
    ? stripBlocks(details.segments)
    : null;
  const completed = d.state === "completed";
  const report = (failure: unknown) => callbacks.current.onError(errorMessage(failure));

  const apply = () => {
    const typed = readTypedLimit(limitText);
    if (typed.kind === "invalid") {
      report(limitMessage);
      return;
    }
    const bytes = typed.kind === "kb" ? kbToByteText(typed.digits) : "0";
    api.setFileLimit(id, bytes === "0" ? null : bytes).catch(report);
  };

  return (
    <Modal title="Download details" onClose={onClose}>
      <div className="details-dialog" data-state={d.state}>
        <div className="d-head">
          <div className="d-title">
            <strong title={d.name}>{d.name}</strong>
            <span className="muted">{d.host}</span>
          </div>
          <span className={`badge state-${d.state}`}>{stateLabels[d.state] ?? ""}</span>
        </div>

        <div className="d-progress">
          <div className="bar">
            <div className="fill" style={{ width: `${figures.percent}%` }} />
          </div>
          <div className="d-progress-text">
            <span>
              {percentText(figures.percent)}% · {formatBytes(figures.received)} of {formatBytes(figures.total)}
            </span>
            {d.state === "downloading" && (
              <span>
                {formatSpeed(figures.speed)}
                {figures.timeLeft !== null && ` · ${formatTimeLeft(figures.timeLeft)} left`}
              </span>
            )}
          </div>
          {blocks && (
            <div className="segments" role="img" aria-label="Downloaded parts of the file">
              {blocks.map((block, index) => (
                <div className="seg" key={index} style={{ flexGrow: block.weight }}>
                  <div className="seg-fill" style={{ width: `${block.fill}%` }} />
                </div>
              ))}
            </div>
          )}
        </div>

        {d.reason !== null && d.reason !== "" && !completed && <div className="d-reason">{d.reason}</div>}

        <DetailSection icon="info" title="Overview">
          <div className="d-grid">
            <DetailItem label="Added" value={formatDateTime(d.createdAt)} />
            <DetailItem label={completed ? "Finished" : "Last change"} value={formatDateTime(d.updatedAt)} />
            <DetailItem label="Size" value={formatBytes(figures.total)} />
            <DetailItem label="Priority" value={capitalized(d.priority)} />
          </div>
        </DetailSection>

        <DetailSection icon="speed" title="Transfer">
          <div className="d-grid">
            <DetailItem label="Connections" value={live ? String(live.workers) : "—"} />
            <DetailItem label="Protocol" value={live ? (live.http3 ? "HTTP/3 (QUIC)" : "HTTP/1.1 or HTTP/2") : "—"} />
            <DetailItem
              label="Can resume"
              value={details.resumable ? "Yes, continues where it stopped" : "No, restarts from zero"}
            />
            <DetailItem label="Retries" value={String(d.attempts)} />
          </div>
        </DetailSection>

        <DetailSection icon="link" title="Source and location">
          <div className="d-grid">
            <DetailItem label="Link" value={d.url} mono action={<CopyButton text={d.url} />} />
            <DetailItem
              label="Saved to"
              value={d.finalPath ?? d.destDir}
              mono
              action={
                <button
                  type="button"
                  className="ghost icon d-copy"
                  title="Show in folder"
                  aria-label="Show in folder"
                  onClick={() => api.showInFolder(id).catch(report)}
                >
                  <Icon name="folder" size={14} />
                </button>
              }
            />
          </div>
        </DetailSection>

        {d.sha256 !== null && (
          <DetailSection icon="shield" title="Integrity">
            <div className="d-grid">
              <DetailItem label="SHA-256" value={d.sha256} mono action={<CopyButton text={d.sha256} />} />
            </div>
          </DetailSection>
        )}

        <DetailSection icon="settings" title="Controls">
          <div className="d-controls">
            <div className="labelled">
              <label htmlFor={priorityId}>Priority</label>
              <select
                id={priorityId}
                value={d.priority}
                onChange={(e) => api.setPriority(id, e.target.value as Priority).catch(report)}
              >
                <option value="high">High</option>
                <option value="normal">Normal</option>
                <option value="low">Low</option>
              </select>
            </div>
            <div className="labelled">
              <label htmlFor={limitId}>Speed limit (KB/s)</label>
              <div className="row">
                <input
                  id={limitId}
                  inputMode="numeric"
                  placeholder="No limit"
                  value={limitText}
                  onChange={(e) => setLimitText(e.target.value)}
                />
                <button type="button" onClick={apply}>
                  Apply
                </button>
              </div>
            </div>
          </div>
        </DetailSection>
      </div>
    </Modal>
  );
}
