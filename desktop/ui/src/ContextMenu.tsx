import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { Icon, type IconName } from "./Icon";

export type MenuEntry =
  | { kind: "separator" }
  | {
      kind: "item";
      icon: IconName;
      label: string;
      disabled: boolean;
      onSelect: () => void;
      hint?: string;
      danger?: boolean;
    };

interface ContextMenuProps {
  x: number;
  y: number;
  items: readonly MenuEntry[];
  onClose: () => void;
}

const margin = 4;

const enabledEntries = (menu: HTMLElement | null) => [
  ...(menu?.querySelectorAll<HTMLButtonElement>("button[role=menuitem]:not(:disabled)") ?? []),
];

export function ContextMenu({ x, y, items, onClose }: ContextMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const close = useRef(onClose);
  close.current = onClose;

  // The keys the window handles (Delete, Escape) need the focus back where it was.
  useLayoutEffect(() => {
    const previous = document.activeElement;
    return () => {
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, []);

  // Before the first paint at a new point: kept inside the window, then the keys start on the
  // first entry that can be chosen.
  useLayoutEffect(() => {
    const element = menu.current;
    if (!element) return;
    // The layout size: the opening animation scales the drawn box.
    const { offsetWidth: width, offsetHeight: height } = element;
    setPosition({
      left: Math.max(margin, Math.min(x, window.innerWidth - width - margin)),
      top: Math.max(margin, Math.min(y, window.innerHeight - height - margin)),
    });
    enabledEntries(element)[0]?.focus();
  }, [x, y]);

  useEffect(() => {
    // Capture: a press or a wheel turn elsewhere closes the menu before anything else reacts.
    const outside = (event: Event) => {
      if (!menu.current?.contains(event.target as Node)) close.current();
    };
    const onBlur = () => close.current();
    document.addEventListener("mousedown", outside, true);
    document.addEventListener("wheel", outside, true);
    window.addEventListener("blur", onBlur);
    return () => {
      document.removeEventListener("mousedown", outside, true);
      document.removeEventListener("wheel", outside, true);
      window.removeEventListener("blur", onBlur);
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      // The list behind keeps its selection.
      event.stopPropagation();
      onClose();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const entries = enabledEntries(menu.current);
      if (entries.length === 0) return;
      const at = entries.indexOf(document.activeElement as HTMLButtonElement);
      const step = event.key === "ArrowDown" ? 1 : -1;
      const next = at === -1 ? (step === 1 ? 0 : entries.length - 1) : (at + step + entries.length) % entries.length;
      entries[next]?.focus();
    }
    // Everything else goes on to the window: Delete deletes the selection, as its hint says.
  };

  return (
    <div
      ref={menu}
      className="context-menu"
      role="menu"
      style={{ left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {items.map((item, index) =>
        item.kind === "separator" ? (
          <div key={index} className="menu-sep" role="separator" />
        ) : (
          <button
            key={index}
            type="button"
            role="menuitem"
            className={item.danger ? "danger" : undefined}
            disabled={item.disabled}
            onClick={() => {
              onClose();
              item.onSelect();
            }}
          >
            <span className="menu-icon">
              <Icon name={item.icon} size={15} />
            </span>
            <span className="menu-label">{item.label}</span>
            {item.hint !== undefined && <span className="menu-hint">{item.hint}</span>}
          </button>
        ),
      )}
    </div>
  );
}
