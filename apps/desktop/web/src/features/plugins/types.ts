// Plug-ins: the records as the backend writes them, keys in snake_case.
export type PermissionWord =
  | "ai_inference"
  | "documents_read"
  | "documents_write"
  | "clipboard_read"
  | "clipboard_write"
  | "fs_read_scoped"
  | "fs_write_scoped"
  | "network_hosts"
  | "storage_local"
  | "notifications";

export interface PluginCapability {
  id: string;
  title: string;
  description: string | null;
  entry: string | null;
}

export interface PluginModelRequirement {
  min_context_length: number | null;
  min_memory_bytes: number | null;
  preferred_model_ids: string[];
}

export interface PluginManifest {
  id: string;
  name: string;
  version: string;
  host_api: string;
  kind: "wasm" | "skill";
  description: string | null;
  author: string | null;
  license: string | null;
  homepage: string | null;
  entrypoint: string | null;
  permissions: PermissionWord[];
  capabilities: PluginCapability[];
  model_requirement: PluginModelRequirement;
  sha256: string | null;
}

export interface PermissionGrant {
  granted: PermissionWord[];
  allowed_hosts: string[];
  allowed_paths: string[];
}

export interface InstalledPlugin {
  manifest: PluginManifest;
  enabled: boolean;
  granted: PermissionGrant;
  installed_at: number;
  path: string;
  compatible: boolean;
  entry_sha256: string | null;
}

// `permission` only on a denied call, `code` only on a failed one.
export interface HostCallRecord {
  function: string;
  outcome: "allowed" | "denied" | "failed" | "throttled";
  permission?: string;
  code?: string;
}

export interface CapabilityRun {
  output: string;
  used_mock_ai: boolean;
  host_calls: HostCallRecord[];
  duration_ms: number;
}

export interface PluginHostFunction {
  name: string;
  permission: PermissionWord | null;
}

export interface PluginRuntimeInfo {
  host_api_version: string;
  host_functions: PluginHostFunction[];
  memory_limit_bytes: number;
  timeout_ms: number;
  max_host_calls: number;
  max_input_bytes: number;
  max_output_bytes: number;
  inference_is_mock: boolean;
}
