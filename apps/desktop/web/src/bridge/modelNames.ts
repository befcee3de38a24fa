// The display names of the models, as the last model list gave them. The
// frame's status badge names the running model with them without asking the
// backend on its own: every view that lists the models fills this in.
import { useSyncExternalStore } from "react";

const names = new Map<string, string>();
const listeners = new Set<() => void>();
let version = 0;

export function rememberModelNames(list: readonly { id: string; name: string }[]): void {
  let changed = false;
  for (const { id, name } of list) {
    if (names.get(id) !== name) {
      names.set(id, name);
      changed = true;
    }
  }
  if (!changed) return;
  version += 1;
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The model's name when a list has named it, else null.
export function useModelName(id: string | null): string | null {
  useSyncExternalStore(subscribe, () => version);
  return id === null ? null : (names.get(id) ?? null);
}
