// The dialogs that the list window opens over itself, and what it gives each of them. The list
// window owns whether a dialog is open; a dialog reports back only through these callbacks.
// A dialog that is null here has no place on screen yet: the list window keeps its state and
// draws nothing for it.

import type { ComponentType } from "react";
import type { ProgressItem, SettingsView } from "./types";

export interface AddDialogProps {
  defaultDir: string;
  // Put in the links box at opening; null for an empty box.
  initialUrl: string | null;
  onVideo: (link: string) => void;
  onClose: () => void;
  onAdded: () => void;
  // Called at the user's first change to the dialog: from then on a newly offered link no
  // longer replaces the dialog, so nothing typed is lost.
  onEdited: () => void;
}

export interface VideoDialogProps {
  initialUrl: string;
  onFile: (link: string) => void;
  onClose: () => void;
  onAdded: () => void;
  // As for the add dialog.
  onEdited: () => void;
}

export interface DetailsDialogProps {
  id: string;
  // The download's item of the latest progress event, or null when that event did not list it.
  live: ProgressItem | null;
  onClose: () => void;
  onError: (text: string) => void;
}

export type SettingsSection = "general" | "downloads" | "browser" | "speed" | "schedule" | "updates" | "about";

export interface SettingsDialogProps {
  settings: SettingsView;
  initialSection: SettingsSection;
  onClose: () => void;
  onSaved: () => void;
}

export const AddDialog: ComponentType<AddDialogProps> | null = null;
export const VideoDialog: ComponentType<VideoDialogProps> | null = null;
export const DetailsDialog: ComponentType<DetailsDialogProps> | null = null;
export const SettingsDialog: ComponentType<SettingsDialogProps> | null = null;
