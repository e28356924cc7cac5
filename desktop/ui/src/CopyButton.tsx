import { useEffect, useRef, useState } from "react";
import { Icon } from "./Icon";

export const copiedMs = 1200;

// Writes its text to the clipboard and shows a check mark for a moment. The clipboard is not
// waited for: a write that fails shows nothing.
export function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = () => {
    try {
      navigator.clipboard?.writeText(text).catch(() => {});
    } catch {
      // A web view without a clipboard: nothing to show either.
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), copiedMs);
  };

  return (
    <button type="button" className="ghost icon d-copy" title="Copy" aria-label="Copy" onClick={copy}>
      <Icon name={copied ? "check" : "copy"} size={14} />
    </button>
  );
}
