// The one object through which the page reaches the desktop application.
// The shell injects it before any page script runs; a page opened in an
// ordinary browser has none.

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: FileFilter[];
  directory: boolean;
  multiple: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface AskDialogOptions {
  title: string;
  message: string;
  kind: "info" | "warning" | "error";
  okLabel: string;
  cancelLabel: string;
}

export interface SorvanelHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    save(options: SaveDialogOptions): Promise<string | null>;
    ask(options: AskDialogOptions): Promise<boolean>;
  };
  opener: {
    openUrl(url: string): Promise<void>;
  };
}

declare global {
  interface Window {
    __SORVANEL__?: SorvanelHost;
  }
}

export function desktopHost(): SorvanelHost | undefined {
  if (typeof window === "undefined") return undefined;
  return window.__SORVANEL__;
}
