// A page that shows one dialog at a time on the page's own style sheet and command channel, so
// that the browser tests can drive a dialog without the list window around it.
import { createRoot } from "react-dom/client";
import "../../src/styles.css";
import { prepareDocument } from "../../src/boot";
import { SettingsDialog, type SettingsDialogProps } from "../../src/SettingsDialog";
import { VideoDialog, type VideoDialogProps } from "../../src/VideoDialog";

type Callbacks = "onClose" | "onSaved" | "onFile" | "onAdded";

declare global {
  interface Window {
    __showDialog?: (
      name: "settings" | "video",
      props: Omit<SettingsDialogProps, Callbacks> | Omit<VideoDialogProps, Callbacks>,
    ) => void;
    // The callbacks the dialog made, by name, in order.
    __reported?: string[];
  }
}

prepareDocument();
const root = createRoot(document.getElementById("root")!);
window.__reported = [];
const report = (name: string) => () => window.__reported!.push(name);

window.__showDialog = (name, props) => {
  root.render(
    <div className="app">
      {name === "settings" ? (
        <SettingsDialog
          {...(props as Omit<SettingsDialogProps, Callbacks>)}
          onClose={report("onClose")}
          onSaved={report("onSaved")}
        />
      ) : (
        <VideoDialog
          {...(props as Omit<VideoDialogProps, Callbacks>)}
          onFile={report("onFile")}
          onAdded={report("onAdded")}
          onClose={report("onClose")}
        />
      )}
    </div>,
  );
};
