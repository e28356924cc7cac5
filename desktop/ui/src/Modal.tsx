import { useLayoutEffect, useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";

interface ModalProps {
  title: string;
  onClose: () => void;
  wide?: boolean;
  children?: ReactNode;
}

const focusable = "input:not([type=hidden]), textarea, select, button";

// The frame of every dialog of the main window. It never closes itself: its owner removes it
// in answer to onClose.
export function Modal({ title, onClose, wide = false, children }: ModalProps) {
  const dialog = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const previous = document.activeElement;
    const first = [...(dialog.current?.querySelectorAll<HTMLElement>(focusable) ?? [])].find(
      (element) => !element.matches(":disabled"),
    );
    first?.focus();
    return () => {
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
    <div className="backdrop" onMouseDown={onMouseDown} onKeyDown={onKeyDown}>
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
