// Stands in for src/dialogs.ts: each dialog is the real frame with buttons that call back, and
// shows what the list window gave it.
import { Modal } from "../src/Modal";
import type { AddDialogProps, DetailsDialogProps, SettingsDialogProps, VideoDialogProps } from "../src/dialogs";

export type { SettingsSection } from "../src/dialogs";

export function AddDialog({ defaultDir, initialUrl, initialError, onVideo, onClose, onAdded, onEdited }: AddDialogProps) {
  return (
    <Modal title="Add download" onClose={onClose}>
      <output data-testid="add-link">{initialUrl ?? "(none)"}</output>
      <output data-testid="add-error">{initialError ?? "(none)"}</output>
      <output data-testid="add-dir">{defaultDir}</output>
      <input aria-label="Links" defaultValue={initialUrl ?? ""} onChange={onEdited} />
      <button onClick={() => onVideo("https://vimeo.com/1")}>To video</button>
      <button onClick={onAdded}>Added</button>
    </Modal>
  );
}

export function VideoDialog({ initialUrl, onFile, onClose, onAdded, onEdited }: VideoDialogProps) {
  return (
    <Modal title="Download a video" onClose={onClose}>
      <output data-testid="video-link">{initialUrl}</output>
      <input aria-label="Video link" defaultValue={initialUrl} onChange={onEdited} />
      <button onClick={() => onFile("https://example.com/f.zip")}>To file</button>
      <button onClick={onAdded}>Added</button>
    </Modal>
  );
}

export function DetailsDialog({ id, live, onClose, onError }: DetailsDialogProps) {
  return (
    <Modal title="Download details" onClose={onClose}>
      <output data-testid="details-id">{id}</output>
      <output data-testid="details-live">{live ? live.received : "(none)"}</output>
      <button onClick={() => onError("could not set the limit")}>Fail</button>
    </Modal>
  );
}

export function SettingsDialog({ settings, initialSection, onClose, onSaved }: SettingsDialogProps) {
  return (
    <Modal title="Settings" onClose={onClose} wide>
      <output data-testid="settings-section">{initialSection}</output>
      <output data-testid="settings-dir">{settings.defaultDir}</output>
      <button onClick={onClose}>Cancel</button>
      <button onClick={onSaved}>Save</button>
    </Modal>
  );
}
