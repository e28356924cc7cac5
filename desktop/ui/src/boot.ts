import { applyTheme, readTheme } from "./theme";

// A toast window's address ends in "#toast=" and the id of the download it announces.
export function toastId(hash: string): string | null {
  const prefix = "#toast=";
  return hash.startsWith(prefix) ? hash.slice(prefix.length) : null;
}

// The class "page-hidden" on the root element while the document is hidden (the window in the
// tray or minimized), so that the sheet holds its animations: nobody sees them move.
export function followVisibility(): void {
  const root = document.documentElement;
  const apply = () => root.classList.toggle("page-hidden", document.visibilityState === "hidden");
  apply();
  document.addEventListener("visibilitychange", apply);
}

// Everything that must hold before the first paint: the stored theme, the transparent page of a
// toast window, and animations held while hidden. Returns the toast's id, or null for the main
// window.
export function prepareDocument(): string | null {
  applyTheme(readTheme());
  followVisibility();
  const id = toastId(window.location.hash);
  if (id !== null) document.documentElement.classList.add("toast-mode");
  return id;
}
