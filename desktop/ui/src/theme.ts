import { setWindowTheme } from "./api";

export type ThemeChoice = "light" | "dark" | "system";

const themeKey = "br-theme";

// A storage that cannot be read counts as empty.
export function readTheme(): ThemeChoice {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(themeKey);
  } catch {
    stored = null;
  }
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function applyTheme(choice: ThemeChoice): void {
  const root = document.documentElement;
  if (choice === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", choice);
  try {
    window.localStorage.setItem(themeKey, choice);
  } catch {
    // A write that fails is dropped: the theme still applies for this window.
  }
  // The native title bar follows the page; a window that cannot change it keeps its own.
  setWindowTheme(choice === "system" ? null : choice).catch(() => {});
}
