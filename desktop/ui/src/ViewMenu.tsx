import { memo, useEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { Icon } from "./Icon";

export interface ViewOption {
  id: string;
  label: string;
  count: number;
  color: string;
}

interface ViewMenuProps {
  value: string;
  onChange: (id: string) => void;
  options: readonly ViewOption[];
}

const dot = (color: string) => ({ "--dot": color }) as CSSProperties;

// The toolbar's choice of view. The focus stays on the trigger while the list is open; the
// highlighted option is announced through the trigger's active descendant. Kept from drawing
// again when only live progress changed in the window.
export const ViewMenu = memo(function ViewMenu({ value, onChange, options }: ViewMenuProps) {
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const currentIndex = Math.max(
    0,
    options.findIndex((option) => option.id === value),
  );
  const current = options[currentIndex];

  useEffect(() => {
    if (!open) return;
    // Capture: a press elsewhere closes the list before anything else reacts to it.
    const onPress = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress, true);
    return () => document.removeEventListener("mousedown", onPress, true);
  }, [open]);

  const show = () => {
    setHighlight(currentIndex);
    setOpen(true);
  };

  const choose = (index: number) => {
    const option = options[index];
    setOpen(false);
    if (option) onChange(option.id);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const key = event.key;
    if (!open) {
      if (key === "ArrowDown" || key === "Enter" || key === " ") {
        event.preventDefault();
        show();
      }
      return;
    }
    if (key === "Escape") {
      event.stopPropagation();
      setOpen(false);
    } else if (key === "ArrowDown" || key === "ArrowUp") {
      event.preventDefault();
      const step = key === "ArrowDown" ? 1 : -1;
      setHighlight((index) => (index + step + options.length) % options.length);
    } else if (key === "Enter" || key === " ") {
      event.preventDefault();
      choose(highlight);
    }
  };

  return (
    <div className="view-menu" ref={root} onKeyDown={onKeyDown}>
      <button
        type="button"
        className={open ? "view-trigger open" : "view-trigger"}
        // A choice from a list whose highlight the focus never follows: a select-only combobox,
        // the one role that may name an active descendant and keep the view as its value.
        role="combobox"
        aria-label="Show"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? "view-list" : undefined}
        aria-activedescendant={open ? `view-option-${highlight}` : undefined}
        onClick={() => (open ? setOpen(false) : show())}
      >
        {current && (
          <>
            <span className="view-dot" style={dot(current.color)} />
            <span className="view-label">{current.label}</span>
            <span className="view-count">{current.count}</span>
          </>
        )}
        <span className="view-chevron">
          <Icon name="sort-desc" size={14} />
        </span>
      </button>
      {open && (
        <ul className="view-list" id="view-list" role="listbox" aria-label="Show">
          {options.map((option, index) => {
            const chosen = index === currentIndex;
            const classes = [index === highlight && "active", chosen && "chosen"].filter(Boolean).join(" ");
            return (
              <li
                key={option.id}
                id={`view-option-${index}`}
                role="option"
                aria-selected={chosen}
                className={classes || undefined}
                onMouseMove={() => setHighlight(index)}
                // The trigger keeps the focus, so the keys keep working after a press.
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => choose(index)}
              >
                <span className="view-dot" style={dot(option.color)} />
                <span className="view-label">{option.label}</span>
                <span className="view-count">{option.count}</span>
                <span className="view-check">{chosen && <Icon name="check" size={14} />}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
});
