// The grant a plug-in's switches and buttons ask for. It is built from the
// record as last read and replaces the stored grant whole, so the hosts and
// paths this view cannot edit are always sent back as they were.
import type { InstalledPlugin, PermissionGrant, PermissionWord } from "./types";

// Granting these changes files, reaches the network or edits what the user
// opened, so each is marked as needing explicit consent.
export const SENSITIVE_PERMISSIONS: readonly PermissionWord[] = [
  "documents_write",
  "fs_read_scoped",
  "fs_write_scoped",
  "network_hosts",
];

export type GrantChange =
  | { kind: "switch"; permission: PermissionWord; on: boolean }
  | { kind: "grantAll" }
  | { kind: "revokeAll" }
  // The runner's Allow: inference added to what is granted.
  | { kind: "allowInference" };

function withoutRepeats(list: readonly PermissionWord[]): PermissionWord[] {
  return [...new Set(list)];
}

export function grantAfter(plugin: InstalledPlugin, change: GrantChange): PermissionGrant {
  const current = plugin.granted.granted;
  let granted: PermissionWord[];
  switch (change.kind) {
    case "switch":
      granted = change.on ? [...current, change.permission] : current.filter((p) => p !== change.permission);
      break;
    case "grantAll":
      granted = [...(plugin.manifest.permissions ?? [])];
      break;
    case "revokeAll":
      granted = [];
      break;
    case "allowInference":
      granted = withoutRepeats([...current, "ai_inference"]);
      break;
  }
  // Lists a record leaves out are sent as empty ones.
  return {
    granted,
    allowed_hosts: [...(plugin.granted.allowed_hosts ?? [])],
    allowed_paths: [...(plugin.granted.allowed_paths ?? [])],
  };
}

export function declares(plugin: InstalledPlugin, permission: PermissionWord): boolean {
  return (plugin.manifest.permissions ?? []).includes(permission);
}

export function grants(plugin: InstalledPlugin, permission: PermissionWord): boolean {
  return plugin.granted.granted.includes(permission);
}
