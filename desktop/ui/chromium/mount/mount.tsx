// Draws one dialog named by the address ("#add=", "#details=", "#settings=" or "#video=")
// followed by its properties as JSON; what it reports through its callbacks is kept in
// window.__reported.
import { createRoot } from "react-dom/client";
import "../../src/styles.css";
import { AddDialog } from "../../src/AddDialog";
import { DetailsDialog } from "../../src/DetailsDialog";
import { prepareDocument } from "../../src/boot";
import { SettingsDialog } from "../../src/SettingsDialog";
import { VideoDialog } from "../../src/VideoDialog";
import type { SettingsView } from "../../src/types";

declare global {
  interface Window {
    __reported?: { callback: string; args: unknown[] }[];
  }
}

const reported: { callback: string; args: unknown[] }[] = [];
window.__reported = reported;
const report =
  (callback: string) =>
  (...args: unknown[]) => {
    reported.push({ callback, args });
  };

prepareDocument();
const [, kind = "", json = "{}"] = /^#(\w+)=(.*)$/.exec(window.location.hash) ?? [];
const props = JSON.parse(decodeURIComponent(json)) as Record<string, unknown>;
const root = createRoot(document.getElementById("root")!);
if (kind === "add") {
  root.render(
    <AddDialog
      defaultDir={String(props.defaultDir ?? "")}
      initialUrl={typeof props.initialUrl === "string" ? props.initialUrl : null}
      onVideo={report("onVideo")}
      onAdded={report("onAdded")}
      onClose={report("onClose")}
    />,
  );
} else if (kind === "details") {
  root.render(<DetailsDialog id={String(props.id)} onClose={report("onClose")} onError={report("onError")} />);
} else if (kind === "settings") {
  root.render(
    <SettingsDialog
      settings={props.settings as SettingsView}
      initialSection={typeof props.initialSection === "string" ? props.initialSection : "general"}
      onClose={report("onClose")}
      onSaved={report("onSaved")}
    />,
  );
} else if (kind === "video") {
  root.render(
    <VideoDialog
      initialUrl={String(props.initialUrl ?? "")}
      onFile={report("onFile")}
      onAdded={report("onAdded")}
      onClose={report("onClose")}
    />,
  );
}
