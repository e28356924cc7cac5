import { applyTheme, readTheme } from "./theme";

// A toast window's address ends in "#toast=" and the id of the download it announces.
export function toastId(hash: string): string | null {
  const prefix = "#toast=";
  return hash.startsWith(prefix) ? hash.slice(prefix.length) : null;
}

// Everything that must hold before the first paint: the stored theme, and the transparent
// page of a toast window. Returns the toast's id, or null for the main window.
export function prepareDocument(): string | null {
  applyTheme(readTheme());
  const id = toastId(window.location.hash);
  if (id !== null) document.documentElement.classList.add("toast-mode");
  return id;
}
