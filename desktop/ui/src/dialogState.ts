// Which dialogs the list window shows, in what order, and with which identity. Dialogs stack:
// Ctrl+N opens the add dialog over an open settings dialog, a copied video link opens the video
// dialog over the add dialog; the one opened last is drawn on top.
//
// An offered link (the clipboard, the browser, Ctrl+N) starts a fresh dialog and so drops what
// the old one held, unless the user has changed something in it: then the dialog stays as the
// user left it, and the link stays on the clipboard for the user to paste. A video link from
// the browser is on no clipboard: the list window asks the user, and a yes replaces the dialog
// ("replace-video"). A hand-over between the add and the video dialog always starts the other
// one fresh: it carries what the user just typed.

import type { SettingsSection } from "./dialogs";

export interface DialogState {
  // Counts openings: each fresh dialog takes the next number, as its identity and its place
  // in the stack.
  seq: number;
  // `error`: why the offered links could not be added when they were handed over.
  add: { initialUrl: string | null; key: number; edited: boolean; error?: string } | null;
  video: { link: string; key: number; edited: boolean } | null;
  details: { id: string; key: number } | null;
  settings: { open: boolean; section: SettingsSection; key: number };
}

export const initialDialogs: DialogState = {
  seq: 0,
  add: null,
  video: null,
  details: null,
  settings: { open: false, section: "general", key: 0 },
};

export type DialogAction =
  | { type: "offer-add"; link: string | null; error?: string }
  | { type: "offer-video"; link: string }
  | { type: "replace-video"; link: string }
  | { type: "add-to-video"; link: string }
  | { type: "video-to-add"; link: string }
  | { type: "add-edited" }
  | { type: "video-edited" }
  | { type: "close-add" }
  | { type: "close-video" }
  | { type: "open-details"; id: string }
  | { type: "close-details" }
  // Without a section: the one remembered from the last opening that was saved.
  | { type: "open-settings"; section?: SettingsSection }
  | { type: "close-settings"; saved: boolean };

function freshAdd(state: DialogState, link: string | null, error?: string): DialogState {
  const seq = state.seq + 1;
  const add = { initialUrl: link, key: seq, edited: false };
  return { ...state, seq, add: error === undefined ? add : { ...add, error } };
}

function freshVideo(state: DialogState, link: string): DialogState {
  const seq = state.seq + 1;
  return { ...state, seq, video: { link, key: seq, edited: false } };
}

export function dialogReducer(state: DialogState, action: DialogAction): DialogState {
  switch (action.type) {
    case "offer-add": {
      const open = state.add;
      if (open && (open.edited || (open.initialUrl === action.link && open.error === action.error))) return state;
      return freshAdd(state, action.link, action.error);
    }
    case "offer-video":
      return state.video?.edited ? state : freshVideo(state, action.link);
    case "replace-video":
      return freshVideo(state, action.link);
    case "add-to-video":
      return freshVideo({ ...state, add: null }, action.link);
    case "video-to-add":
      return freshAdd({ ...state, video: null }, action.link);
    case "add-edited":
      return state.add && !state.add.edited ? { ...state, add: { ...state.add, edited: true } } : state;
    case "video-edited":
      return state.video && !state.video.edited ? { ...state, video: { ...state.video, edited: true } } : state;
    case "close-add":
      return state.add ? { ...state, add: null } : state;
    case "close-video":
      return state.video ? { ...state, video: null } : state;
    case "open-details": {
      const seq = state.seq + 1;
      return { ...state, seq, details: { id: action.id, key: seq } };
    }
    case "close-details":
      return state.details ? { ...state, details: null } : state;
    case "open-settings": {
      const section = action.section ?? state.settings.section;
      if (state.settings.open && state.settings.section === section) return state;
      const seq = state.seq + 1;
      return { ...state, seq, settings: { open: true, section, key: seq } };
    }
    case "close-settings":
      return {
        ...state,
        settings: { ...state.settings, open: false, section: action.saved ? state.settings.section : "general" },
      };
  }
}
