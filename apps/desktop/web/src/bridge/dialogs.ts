// The shell's file dialogs and the confirmed link opener. Outside the desktop
// application they answer "nothing chosen" without showing anything.
import { desktopHost, type FileFilter } from "./host";

export const FILE_FILTERS = {
  gguf: { name: "GGUF model", extensions: ["gguf"] },
  document: { name: "Documents", extensions: ["txt", "md", "markdown", "docx", "pdf", "text"] },
  markdown: { name: "Markdown", extensions: ["md"] },
  json: { name: "JSON", extensions: ["json"] },
  text: { name: "Text", extensions: ["txt"] },
} as const satisfies Record<string, FileFilter>;

function cloneFilters(filters?: readonly FileFilter[]): FileFilter[] | undefined {
  return filters?.map((f) => ({ name: f.name, extensions: [...f.extensions] }));
}

export async function pickFile(options: { title: string; filters?: readonly FileFilter[] }): Promise<string | null> {
  const host = desktopHost();
  if (!host) return null;
  const chosen = await host.dialog.open({
    title: options.title,
    filters: cloneFilters(options.filters),
    directory: false,
    multiple: false,
  });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen ?? null;
}

export async function pickFolder(title: string): Promise<string | null> {
  const host = desktopHost();
  if (!host) return null;
  const chosen = await host.dialog.open({ title, directory: true, multiple: false });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen ?? null;
}

export async function pickSavePath(options: {
  title: string;
  defaultPath?: string;
  filters?: readonly FileFilter[];
}): Promise<string | null> {
  const host = desktopHost();
  if (!host) return null;
  const chosen = await host.dialog.save({
    title: options.title,
    defaultPath: options.defaultPath,
    filters: cloneFilters(options.filters),
  });
  return chosen ?? null;
}

// Addresses come from answers, documents and the update feed, so the user
// sees the full address before anything is opened, and only web addresses
// are ever handed to the browser.
export function isWebAddress(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:";
  } catch {
    return false;
  }
}

export async function openExternalLink(
  url: string,
  labels: { title: string; body: string; open: string; cancel: string },
): Promise<boolean> {
  const host = desktopHost();
  if (!host || !isWebAddress(url)) return false;
  // The parsed form is what is shown and opened, so a look-alike host or a
  // right-to-left override is seen for what it is.
  const address = new URL(url).href;
  const confirmed = await host.dialog.ask({
    title: labels.title,
    message: `${labels.body}\n\n${address}`,
    kind: "warning",
    okLabel: labels.open,
    cancelLabel: labels.cancel,
  });
  if (!confirmed) return false;
  await host.opener.openUrl(address);
  return true;
}
