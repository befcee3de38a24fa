// The backend records the frame and the views read. Keys are the backend's
// own snake_case names.

export type Language = "en" | "de";
export type ThemeSetting = "light" | "dark" | "system";

export interface AppSettings {
  language: Language;
  theme: ThemeSetting;
  performance_profile: "eco" | "balanced" | "performance";
  memory_policy: "safe" | "balanced" | "advanced";
  models_dir: string | null;
  data_dir: string | null;
  telemetry_enabled: boolean;
  allow_remote_ai: boolean;
  max_concurrent_downloads: number;
  selected_model_id: string | null;
  auto_load_last_model: boolean;
  unload_after_idle_minutes: number | null;
  context_length_override: number | null;
  threads_override: number | null;
  onboarding_completed: boolean;
  voice_language: string;
  speech_model_id: string | null;
  chat_thinking: boolean;
}

// What the frame holds until the stored settings arrive. The first-run flow
// counts as completed here so that it never appears before the backend has
// said otherwise, nor in a page outside the desktop application.
export const DEFAULT_SETTINGS: AppSettings = {
  language: "en",
  theme: "system",
  performance_profile: "balanced",
  memory_policy: "balanced",
  models_dir: null,
  data_dir: null,
  telemetry_enabled: false,
  allow_remote_ai: false,
  max_concurrent_downloads: 2,
  selected_model_id: null,
  auto_load_last_model: true,
  unload_after_idle_minutes: null,
  context_length_override: null,
  threads_override: null,
  onboarding_completed: true,
  voice_language: "auto",
  speech_model_id: null,
  chat_thinking: false,
};

export const VIEW_IDS = ["chat", "agent", "models", "plugins", "documents", "settings", "about"] as const;
export type ViewId = (typeof VIEW_IDS)[number];

export function isViewId(value: unknown): value is ViewId {
  return typeof value === "string" && (VIEW_IDS as readonly string[]).includes(value);
}

export interface AppInfo {
  name: string;
  version: string;
  host_api_version: string;
  schema_version: number;
  data_dir: string;
  models_dir: string;
  plugins_dir: string;
  target_os: string;
  target_arch: string;
  author: string;
  vendor: string;
  homepage: string;
  initial_section: string | null;
}

export type RuntimeState = "not_configured" | "idle" | "dormant" | "loading" | "ready" | "failed";

export type RuntimeStatus =
  | { state: "not_configured"; reason: string }
  | { state: "idle" }
  | { state: "dormant"; model_id: string }
  | { state: "loading"; model_id: string }
  | {
      state: "ready";
      model_id: string;
      backend: string;
      accelerator: string;
      context_length: number;
      gpu_layers: number;
      threads: number;
      port: number;
      pid: number;
      loaded_at: number;
      load_ms: number;
      thinking: string;
    }
  | { state: "failed"; code: string; message: string };

export interface UpdateCheck {
  current: string;
  latest: string;
  newer_available: boolean;
  download_page: string;
}
