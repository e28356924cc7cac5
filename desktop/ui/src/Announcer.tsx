import { useEffect, useRef, useState } from "react";
import { changeAnnouncement } from "./downloads";
import type { DownloadView } from "./types";

// The window's one live region for screen readers. It speaks when the list changes in a way a
// listener needs to hear (a download finished or failed, a count moved), never on a progress
// tick: the speeds change four times a second and would be read out without end.
export function Announcer({ downloads }: { downloads: readonly DownloadView[] }) {
  const [text, setText] = useState("");
  // The list as it was before the first read, and the last list read: the first read itself
  // is what the window opens with, not a change.
  const initial = useRef(downloads);
  const previous = useRef<readonly DownloadView[] | null>(null);
  useEffect(() => {
    if (downloads === initial.current) return;
    if (previous.current !== null) {
      const said = changeAnnouncement(previous.current, downloads);
      if (said !== null) setText(said);
    }
    previous.current = downloads;
  }, [downloads]);
  return (
    <div className="sr-only" aria-live="polite">
      {text}
    </div>
  );
}
