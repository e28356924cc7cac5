import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
} from "react";
import { DownloadRow, rowDomId, type RowHandlers } from "./DownloadRow";
import type { Sort, SortKey } from "./downloads";
import { followTimeZone, localDay, useShownTimeZone } from "./format";
import { Icon } from "./Icon";
import type { DownloadView, ProgressItem } from "./types";

interface DownloadTableProps {
  // The visible rows, filtered and sorted.
  rows: readonly DownloadView[];
  // How many downloads there are in all.
  total: number;
  selection: ReadonlySet<string>;
  sort: Sort;
  live: ReadonlyMap<string, ProgressItem>;
  arriving: ReadonlySet<string>;
  onSelectAll: (select: boolean) => void;
  onSort: (key: SortKey) => void;
  onClearSelection: () => void;
  // The keyboard moved to this row: it becomes the whole selection.
  onSelectOnly: (id: string) => void;
  onStartAdd: () => void;
  handlers: Omit<RowHandlers, "isNew">;
}

// A list of thousands of downloads would take far longer to draw than a glance allows, so only
// the rows in and near the scrolled-to part are drawn; rows above and below are stood in for by
// empty rows of their height, so the scroll bar stays true. Every row has the same height (the
// sheet fixes it), so a scroll position names its rows.
const overscan = 8;
// The sheet's row height, until a drawn row has been measured (and where nothing is laid out,
// as in tests).
const assumedRowHeight = 66;

function useDrawnRange(count: number) {
  const wrap = useRef<HTMLDivElement>(null);
  const [rowHeight, setRowHeight] = useState(assumedRowHeight);
  const [viewport, setViewport] = useState(() => window.innerHeight);
  const [firstVisible, setFirstVisible] = useState(0);

  const onScroll = useCallback(() => {
    const element = wrap.current;
    if (element) setFirstVisible(Math.floor(element.scrollTop / rowHeight));
  }, [rowHeight]);

  useLayoutEffect(() => {
    const element = wrap.current;
    if (!element) return;
    const measure = () => setViewport(element.clientHeight || window.innerHeight);
    measure();
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", measure);
      return () => window.removeEventListener("resize", measure);
    }
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // Measured once a row exists, after the browser has laid it out anyway: a measurement
  // before that would force the layout inside the render.
  const hasRows = count > 0;
  useEffect(() => {
    const row = wrap.current?.querySelector<HTMLElement>("tbody tr:not(.gap)");
    const height = row?.getBoundingClientRect().height ?? 0;
    if (height > 0) setRowHeight(height);
  }, [hasRows]);

  const shown = Math.ceil(viewport / rowHeight) + 1;
  // After the list got shorter the browser moves the scroll position up; until it says so the
  // last rows are drawn.
  const first = Math.min(firstVisible, Math.max(0, count - shown));
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, first + shown + overscan);

  // Scrolls the least that puts the row wholly in view below the sticky header, and draws the
  // rows there in the same render as whatever made the row the one to show: it is drawn before
  // anything names it.
  const reveal = useCallback(
    (index: number) => {
      const element = wrap.current;
      const body = element?.querySelector("tbody");
      if (!element || !body) return;
      const head = element.querySelector("thead")?.getBoundingClientRect().height ?? 0;
      const top = body.getBoundingClientRect().top - element.getBoundingClientRect().top + element.scrollTop + index * rowHeight;
      if (top - head < element.scrollTop) element.scrollTop = top - head;
      else if (top + rowHeight > element.scrollTop + element.clientHeight) element.scrollTop = top + rowHeight - element.clientHeight;
      setFirstVisible(Math.floor(element.scrollTop / rowHeight));
    },
    [rowHeight],
  );
  // Rows in view below the header: the step of PageUp and PageDown.
  const page = () => {
    const element = wrap.current;
    const head = element?.querySelector("thead")?.getBoundingClientRect().height ?? 0;
    return Math.max(1, Math.floor(((element?.clientHeight ?? 0) - head) / rowHeight));
  };
  return { wrap, onScroll, start, end, first, rowHeight, reveal, page };
}

// Where each key moves the active row, from `at` in a list of `count` rows a page of `page`.
const moves: Record<string, (at: number, count: number, page: number) => number> = {
  ArrowDown: (at) => at + 1,
  ArrowUp: (at) => at - 1,
  PageDown: (at, _count, page) => at + page,
  PageUp: (at, _count, page) => at - page,
  Home: () => 0,
  End: (_at, count) => count - 1,
};


// How long the table waits at most before it looks at the clock again: a timer of a computer
// that slept, or whose clock was set, fires late.
const dayCheckMs = 60_000;

// An instant of today, in the zone dates are shown in. The window lives for days (started at
// login, hidden rather than closed), and the Date column's "Yesterday" and dates are relative
// to today, so the rows draw again when the day changes, which a change of the system's time
// zone can bring too.
function useToday(): number {
  const zone = useShownTimeZone();
  const [today, setToday] = useState(() => {
    const now = Date.now();
    return { day: localDay(now).day, at: now };
  });
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const check = () => {
      followTimeZone();
      const now = Date.now();
      const { day, msToNextDay } = localDay(now);
      setToday((held) => (held.day === day ? held : { day, at: now }));
      timer = setTimeout(check, Math.min(msToNextDay, dayCheckMs));
    };
    check();
    return () => clearTimeout(timer);
  }, [zone]);
  return today.at;
}

function SortHeader({
  label,
  column,
  className,
  sort,
  onSort,
}: {
  label: string;
  column: SortKey;
  className: string;
  sort: Sort;
  onSort: (key: SortKey) => void;
}) {
  const on = sort.key === column;
  const direction = sort.dir === 1 ? "ascending" : "descending";
  return (
    <th className={`${className} sortable`} aria-sort={on ? direction : "none"}>
      <button type="button" onClick={() => onSort(column)}>
        {label}
        <span className={on ? "arrow on" : "arrow"}>
          <Icon name={on ? (sort.dir === 1 ? "sort-asc" : "sort-desc") : "sort"} size={13} />
        </span>
      </button>
    </th>
  );
}

export function DownloadTable({
  rows,
  total,
  selection,
  sort,
  live,
  arriving,
  onSelectAll,
  onSort,
  onClearSelection,
  onSelectOnly,
  onStartAdd,
  handlers,
}: DownloadTableProps) {
  const { wrap, onScroll, start, end, first, rowHeight, reveal, page } = useDrawnRange(rows.length);
  const today = useToday();

  // The keyboard stays with the table, whatever part of the list is drawn: a focused row
  // control goes with its row when the list scrolls past it, and a scroll area cannot hold the
  // focus, so the table itself takes it and names the active row (the one the keys move, and
  // the one a click chose) as its active descendant. Plain moves select the row they reach
  // alone, so Delete acts on the row shown active. A row that goes (deleted, filtered out)
  // leaves its place active.
  const [active, setActive] = useState<string | null>(null);
  const lastIndex = useRef(0);
  // Looked up only when the rows or the active row change, not at every progress tick.
  const found = useMemo(() => (active === null ? -1 : rows.findIndex((d) => d.id === active)), [rows, active]);
  const activeIndex = found >= 0 || active === null || rows.length === 0 ? found : Math.min(lastIndex.current, rows.length - 1);
  if (activeIndex >= 0) lastIndex.current = activeIndex;
  const activeId = activeIndex >= 0 ? rows[activeIndex]!.id : null;
  const activeDrawn = activeIndex >= start && activeIndex < end;

  const onKeyDown = (event: KeyboardEvent<HTMLTableElement>) => {
    const move = moves[event.key];
    const target = event.target as Element;
    const fromRow = target === event.currentTarget || target.closest("tbody") !== null;
    if (!move || !fromRow || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || rows.length === 0) return;
    event.preventDefault();
    // Without an active row yet, the first key makes the top row in view active (Home and End
    // still go to their ends).
    const from = activeIndex >= 0 ? activeIndex : null;
    const next = from === null && event.key !== "Home" && event.key !== "End" ? first : move(from ?? first, rows.length, page());
    const index = Math.max(0, Math.min(rows.length - 1, next));
    const id = rows[index]!.id;
    setActive(id);
    onSelectOnly(id);
    reveal(index);
    if (target !== event.currentTarget) event.currentTarget.focus();
  };

  // A click or a right-click on a row makes it the active one too.
  const rowHandlers = useMemo(
    () => ({
      ...handlers,
      onSelect: (id: string, ctrl: boolean) => {
        setActive(id);
        handlers.onSelect(id, ctrl);
      },
      onMenu: (id: string, x: number, y: number) => {
        setActive(id);
        handlers.onMenu(id, x, y);
      },
    }),
    [handlers],
  );

  const known = useRef(new Set<string>());
  const isNew = useCallback((id: string) => !known.current.has(id), []);
  useEffect(() => {
    for (const row of rows) known.current.add(row.id);
  }, [rows]);

  // The empty list's button goes when the first download comes in; if it had the focus (it
  // gets it back when the add dialog it opened closes), the new first row takes it.
  const focusFirstRow = useRef(false);
  const onEmptyGone = useCallback(() => {
    focusFirstRow.current = true;
  }, []);
  const hasRows = rows.length > 0;
  useLayoutEffect(() => {
    if (!focusFirstRow.current) return;
    focusFirstRow.current = false;
    if (hasRows) wrap.current?.querySelector<HTMLElement>("tbody tr:not(.gap) input")?.focus();
  }, [hasRows, total, wrap]);

  const allSelected = useMemo(
    () => rows.length > 0 && rows.every((row) => selection.has(row.id)),
    [rows, selection],
  );

  // A click that lands on no row (below the last one, or on an empty list) clears the selection;
  // the header row is a row too, so its controls keep it.
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    if (!(event.target as Element).closest("tr:not(.gap)")) onClearSelection();
  };

  return (
    <div className="table-wrap" ref={wrap} onScroll={onScroll} onClick={onClick}>
      {rows.length === 0 ? (
        <div className="empty">
          {total === 0 ? (
            <>
              <span>No downloads yet.</span>
              <EmptyListAdd onStartAdd={onStartAdd} onGoneWithFocus={onEmptyGone} />
            </>
          ) : (
            <span>Nothing matches this view.</span>
          )}
        </div>
      ) : (
        <table
          className="downloads"
          role="grid"
          aria-label="Downloads"
          aria-multiselectable="true"
          aria-rowcount={rows.length + 1}
          aria-activedescendant={activeId !== null && activeDrawn ? rowDomId(activeId) : undefined}
          tabIndex={0}
          onKeyDown={onKeyDown}
        >
          <thead>
            <tr aria-rowindex={1}>
              <th className="col-check">
                <input
                  type="checkbox"
                  aria-label="Select all"
                  checked={allSelected}
                  onChange={(event) => onSelectAll(event.currentTarget.checked)}
                />
              </th>
              <SortHeader label="Date" column="date" className="col-date" sort={sort} onSort={onSort} />
              <th className="name">Name</th>
              <SortHeader label="Size" column="size" className="col-size" sort={sort} onSort={onSort} />
              <th className="col-progress">Progress</th>
              <SortHeader label="Status" column="status" className="col-state" sort={sort} onSort={onSort} />
            </tr>
          </thead>
          <tbody>
            {start > 0 && <Gap height={start * rowHeight} />}
            {rows.slice(start, end).map((d, at) => (
              <DownloadRow
                key={d.id}
                d={d}
                live={live.get(d.id)}
                selected={selection.has(d.id)}
                arriving={arriving.has(d.id)}
                active={d.id === activeId}
                rowIndex={start + at + 2}
                today={today}
                {...rowHandlers}
                isNew={isNew}
              />
            ))}
            {end < rows.length && <Gap height={(rows.length - end) * rowHeight} />}
          </tbody>
        </table>
      )}
    </div>
  );
}

function EmptyListAdd({ onStartAdd, onGoneWithFocus }: { onStartAdd: () => void; onGoneWithFocus: () => void }) {
  const button = useRef<HTMLButtonElement>(null);
  // Runs before the button leaves the document, while the focus is still on it.
  useLayoutEffect(() => {
    const element = button.current;
    return () => {
      if (element !== null && document.activeElement === element) onGoneWithFocus();
    };
  }, [onGoneWithFocus]);
  return (
    <button ref={button} type="button" className="primary" onClick={onStartAdd}>
      Add a download
    </button>
  );
}

function Gap({ height }: { height: number }) {
  return (
    <tr className="gap" aria-hidden="true">
      <td colSpan={6} style={{ height }} />
    </tr>
  );
}
