import { memo, useState, type MouseEvent, type SyntheticEvent } from "react";
import { rowButtons, rowFigures, stateIcon, type RowAction } from "./downloads";
import { fileCategory, formatDate, formatDateTime, useShownTimeZone } from "./format";
import { Icon } from "./Icon";
import type { DownloadView, ProgressItem } from "./types";

// Every row shares the table's handlers, which take the row's id: a progress event then draws
// again only the rows whose live item it changed, and in them only the cells it moves.
export interface RowHandlers {
  onSelect: (id: string, ctrl: boolean) => void;
  onAction: (id: string, action: RowAction) => void;
  onMenu: (id: string, x: number, y: number) => void;
  onOpen: (id: string) => void;
  // Whether the table has shown this download before: only rows new to it play the entry
  // animation, not rows that scroll back into the drawn part of a long list.
  isNew: (id: string) => boolean;
}

interface DownloadRowProps extends RowHandlers {
  d: DownloadView;
  live: ProgressItem | undefined;
  selected: boolean;
  arriving: boolean;
  // The row the table's keys act on.
  active: boolean;
  // Its place in the whole table, the header row being 1: only some rows are drawn.
  rowIndex: number;
  // An instant of today, which the Date column is relative to; new when the day changes.
  today: number;
}

const keepFromRow = (event: SyntheticEvent) => event.stopPropagation();

// The DOM id of a row, which the table names as its active descendant.
export const rowDomId = (id: string) => `row-${id}`;

// The fill's width in steps of half a per cent, under a pixel of the bar: a download that gains
// less than that in a tick (most do, four ticks a second) leaves its bar as it was drawn, rather
// than repainting it for a change nobody could see. A bar that live progress moves takes each
// tick's width in the tick's own frame: eased, a move of a pixel or two would cost two more
// frames that show nothing, and a fast download would ease all the time. Only a move that the
// list brings (a reload, a download that completed or starts over) eases.
export function fillWidth(percent: number | null): number {
  return percent === null ? 0 : Math.floor(percent * 2) / 2;
}

// The icon of a downloading badge pulses in held looks that the sheet gives each step of a
// cycle of six, and a step is taken at each progress report the window shows, four a second:
// the pulse is drawn in the frames that the reports' figures draw anyway, where a pulse on a
// clock of its own would add frames between them. Set on the window's root element, outside
// what React draws, so that a step renders nothing.
const pulseSteps = 6;
let pulseStep = 0;
export function stepPulse(root: HTMLElement | null): void {
  pulseStep = (pulseStep + 1) % pulseSteps;
  root?.setAttribute("data-pulse", String(pulseStep));
}

export const DownloadRow = memo(function DownloadRow({
  d,
  live,
  selected,
  arriving,
  active,
  rowIndex,
  today,
  onSelect,
  onAction,
  onMenu,
  onOpen,
  isNew,
}: DownloadRowProps) {
  const [entering] = useState(() => isNew(d.id));
  const figures = rowFigures(d, live);
  const classes = [selected && "selected", arriving && "arriving", entering && "entering", active && "active"]
    .filter(Boolean)
    .join(" ");

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    onMenu(d.id, event.clientX, event.clientY);
  };

  return (
    <tr
      id={rowDomId(d.id)}
      data-state={d.state}
      className={classes || undefined}
      aria-rowindex={rowIndex}
      aria-selected={selected}
      onClick={(event) => onSelect(d.id, event.ctrlKey || event.metaKey)}
      onDoubleClick={() => onOpen(d.id)}
      onContextMenu={onContextMenu}
    >
      <RowStart d={d} selected={selected} today={today} onSelect={onSelect} />
      <td className="col-size">
        <div>{figures.sizeText}</div>
      </td>
      <td className="col-progress">
        <RowActions d={d} onAction={onAction} />
        <div className="progress-cell">
          <div
            className={`bar state-${d.state}`}
            role="progressbar"
            aria-label={`${d.name} progress`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={figures.percent === null ? undefined : Math.round(figures.percent)}
          >
            <div className="fill" style={{ width: `${fillWidth(figures.percent)}%`, transition: live ? "none" : undefined }} />
          </div>
          <span className="pct">{figures.percentText}</span>
        </div>
      </td>
      <td className="col-state">
        <div className="state-cell">
          <span className={`badge state-${d.state}`} title={d.reason ?? undefined}>
            <Icon name={stateIcon(d.state)} size={12} />
            {figures.statusText}
          </span>
          {figures.subLine !== "" && (
            <span className="sub" title={figures.subLine}>
              {figures.subLine}
            </span>
          )}
        </div>
      </td>
    </tr>
  );
});

// The cells that live progress never changes.
const RowStart = memo(function RowStart({
  d,
  selected,
  today,
  onSelect,
}: {
  d: DownloadView;
  selected: boolean;
  today: number;
  onSelect: RowHandlers["onSelect"];
}) {
  // Its date is drawn again in the new zone when the zone dates are shown in changes.
  useShownTimeZone();
  const category = fileCategory(d.name);
  return (
    <>
      <td className="col-check" onClick={keepFromRow} onDoubleClick={keepFromRow}>
        <input type="checkbox" aria-label={`Select ${d.name}`} checked={selected} onChange={() => onSelect(d.id, true)} />
      </td>
      <td className="col-date" title={formatDateTime(d.createdAt)}>
        {formatDate(d.createdAt, today)}
      </td>
      <td className="name">
        <div className="name-wrap">
          <span className="file" title={d.name}>
            {d.name}
          </span>
          <span className="host">
            {category && <span className={`tag tag-${category.kind}`}>{category.label}</span>}
            <span className="host-name">{d.host}</span>
          </span>
        </div>
      </td>
    </>
  );
});

// Keyed by place, not by action: when Pause gives way to Resume (or the other way round) the
// same button takes the new action, and the focus on it stays.
const RowActions = memo(function RowActions({ d, onAction }: { d: DownloadView; onAction: RowHandlers["onAction"] }) {
  return (
    <div className="row-actions-wrap" onClick={keepFromRow} onDoubleClick={keepFromRow}>
      <div className="row-actions">
        {rowButtons(d.state).map((button, place) => (
          <button
            key={place}
            type="button"
            className={button.danger ? "icon danger" : "icon"}
            title={button.tooltip}
            aria-label={button.label(d.name)}
            onClick={() => onAction(d.id, button.action)}
          >
            <Icon name={button.icon} />
          </button>
        ))}
      </div>
    </div>
  );
});
