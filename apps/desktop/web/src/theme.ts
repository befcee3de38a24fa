import type { ThemeSetting } from "./common/types";

export const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";

function prefersDark(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(DARK_SCHEME_QUERY).matches;
}

export function resolveTheme(theme: ThemeSetting): "light" | "dark" {
  if (theme === "light" || theme === "dark") return theme;
  return prefersDark() ? "dark" : "light";
}

export function applyTheme(theme: ThemeSetting, element: HTMLElement = document.documentElement): void {
  element.setAttribute("data-theme", resolveTheme(theme));
}
