// The dialogs that the list window opens over itself, and what it gives each of them. The list
// window owns whether a dialog is open; a dialog reports back only through these callbacks.
// A dialog that is null here has no place on screen: the list window keeps its state and draws
// nothing for it.

import type { ComponentType } from "react";
import { AddDialog as Add, type AddDialogProps } from "./AddDialog";
import { DetailsDialog as Details, type DetailsDialogProps } from "./DetailsDialog";
import { SettingsDialog as Settings, type SettingsSection } from "./SettingsDialog";
import type { SettingsView } from "./types";
import { VideoDialog as Video } from "./VideoDialog";

export type { AddDialogProps, DetailsDialogProps };

export interface VideoDialogProps {
  initialUrl: string;
  onFile: (link: string) => void;
  onClose: () => void;
  onAdded: () => void;
  // Called at the user's first change, as the add dialog's onEdited is.
  onEdited: () => void;
}

export type { SettingsSection };

export interface SettingsDialogProps {
  settings: SettingsView;
  initialSection: SettingsSection;
  onClose: () => void;
  onSaved: () => void;
}

export const AddDialog: ComponentType<AddDialogProps> | null = Add;
export const VideoDialog: ComponentType<VideoDialogProps> | null = Video;
export const DetailsDialog: ComponentType<DetailsDialogProps> | null = Details;
export const SettingsDialog: ComponentType<SettingsDialogProps> | null = Settings;
