import { useLayoutEffect, useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";

interface ModalProps {
  title: string;
  onClose: () => void;
  wide?: boolean;
  children?: ReactNode;
}

const focusable = "input:not([type=hidden]), textarea, select, button";
const tabbable = `${focusable}, a[href], [tabindex]`;

// The backdrops of the dialogs on screen, the one opened last (the top one) at the end. Only the
// top dialog can be reached: everything else on the page, the dialogs under it included, is
// inert, so neither the keys nor a screen reader nor the pointer gets past it. A live region
// beside it stays live: it holds nothing to reach, and what it says still matters.
const stack: HTMLElement[] = [];
const madeInert = new Set<Element>();

function inertAroundTop() {
  for (const element of madeInert) element.removeAttribute("inert");
  madeInert.clear();
  const top = stack.at(-1);
  for (let node = top; node?.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert") || sibling.hasAttribute("aria-live")) continue;
      sibling.setAttribute("inert", "");
      madeInert.add(sibling);
    }
  }
}

// Whether any dialog is on screen: a dialog that its owner keeps open while it waits for its data
// draws nothing, and so must not hold the window's keys.
export function dialogShown(): boolean {
  return stack.length > 0;
}

const shown = (element: HTMLElement) =>
  typeof element.checkVisibility === "function" ? element.checkVisibility() : true;

// What Tab visits in the dialog, in its order: of a group of radio buttons only the chosen one.
function tabStops(dialog: HTMLElement): HTMLElement[] {
  const radios = [...dialog.querySelectorAll<HTMLInputElement>("input[type=radio]")];
  const chosenIn = (name: string) => radios.some((radio) => radio.name === name && radio.checked);
  return [...dialog.querySelectorAll<HTMLElement>(tabbable)].filter((element) => {
    if (element.tabIndex < 0 || element.matches(":disabled") || !shown(element)) return false;
    if (!(element instanceof HTMLInputElement) || element.type !== "radio" || element.checked) return true;
    return element.name === "" || !chosenIn(element.name);
  });
}

// Keeps Tab and Shift+Tab going round inside the dialog, also from a focus that fell to the page
// (a click on the dialog's padding, or a button that went away while it had the focus).
function keepTabInside(dialog: HTMLElement, event: globalThis.KeyboardEvent) {
  const stops = tabStops(dialog);
  const first = stops[0];
  const last = stops.at(-1);
  const at = document.activeElement;
  let next: HTMLElement | undefined;
  if (!first || !last) {
    next = undefined;
  } else if (!(at instanceof HTMLElement) || !dialog.contains(at)) {
    next = event.shiftKey ? last : first;
  } else if (!event.shiftKey && (at === last || passed(at, last, Node.DOCUMENT_POSITION_FOLLOWING, stops))) {
    next = first;
  } else if (event.shiftKey && (at === first || passed(at, first, Node.DOCUMENT_POSITION_PRECEDING, stops))) {
    next = last;
  } else {
    // The browser's own step stays inside.
    return;
  }
  event.preventDefault();
  next?.focus();
}

// Whether the focus sits on something Tab does not stop at (the dialog itself, a field that was
// disabled under it) beyond the last stop in the direction of travel.
function passed(at: HTMLElement, edge: HTMLElement, direction: number, stops: readonly HTMLElement[]): boolean {
  return !stops.includes(at) && (edge.compareDocumentPosition(at) & direction) !== 0;
}

// The frame of every dialog of the main window. It never closes itself: its owner removes it
// in answer to onClose.
export function Modal({ title, onClose, wide = false, children }: ModalProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const previous = document.activeElement;
    const element = backdrop.current!;
    stack.push(element);
    inertAroundTop();
    const first = [...(dialog.current?.querySelectorAll<HTMLElement>(focusable) ?? [])].find(
      (candidate) => !candidate.matches(":disabled"),
    );
    first?.focus();

    // Keys that reach the document rather than the dialog: the focus is on the page itself.
    const onDocumentKey = (event: globalThis.KeyboardEvent) => {
      if (stack.at(-1) !== element || !dialog.current) return;
      if (event.key === "Tab") keepTabInside(dialog.current, event);
      else if (event.key === "Escape" && !element.contains(event.target as Node)) close.current();
    };
    document.addEventListener("keydown", onDocumentKey);
    return () => {
      document.removeEventListener("keydown", onDocumentKey);
      stack.splice(stack.indexOf(element), 1);
      // The dialog under this one, if any, comes back to life before the focus goes back into it.
      inertAroundTop();
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, []);

  // Only a press that starts on the backdrop itself closes: a drag that begins inside the
  // dialog (selecting text in a field) and ends outside it must not lose the dialog.
  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  // Escape belongs to the dialog: the list behind it must not also clear its selection.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Escape") return;
    event.stopPropagation();
    onClose();
  };

  return (
    <div ref={backdrop} className="backdrop" onMouseDown={onMouseDown} onKeyDown={onKeyDown}>
      <div
        ref={dialog}
        className={wide ? "modal wide" : "modal"}
        role="dialog"
        aria-modal="true"
        aria-label={title}
      >
        <h2 className={wide ? "sr-only" : undefined}>{title}</h2>
        {children}
      </div>
    </div>
  );
}
