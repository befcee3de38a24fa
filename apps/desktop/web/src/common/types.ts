// The backend records that the frame and more than one section read: the
// settings, the runtime status, the model list and the hardware report. Keys
// are the backend's own snake_case names; each section keeps its own records
// beside it.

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
  // Whether the build names an update feed; without one About offers no check.
  update_feed: boolean;
  initial_section: string | null;
  // The backend's own words for a models folder it cannot use and for a
  // database it found damaged in this run; null when all is well.
  models_dir_problem: string | null;
  database_problem: string | null;
}

export type RuntimeState = "not_configured" | "idle" | "dormant" | "loading" | "ready" | "failed";

export type ThreadsBasis = "plan" | "idle_processors" | "setting";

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
      // Why the thread count is what it is: the plan's figure, capped by the
      // processors idle at load, or the one set in Settings.
      threads_basis: ThreadsBasis;
    }
  | { state: "failed"; code: string; message: string };

// A model answers, or will once it has loaded.
export function modelAvailable(status: RuntimeStatus | null): boolean {
  const state = status?.state;
  return state === "ready" || state === "dormant" || state === "loading";
}

// --- models view -------------------------------------------------------------

export type ModelFit = "good" | "tight" | "too_large" | "unknown";
export type ThinkingWord = "unknown" | "no" | "optional" | "always";

export interface ModelListEntry {
  id: string;
  name: string;
  publisher: string | null;
  parameters: string | null;
  quantization: string | null;
  license: string | null;
  context_length: number | null;
  file_size_bytes: number | null;
  min_memory_bytes: number | null;
  languages: string[];
  use_cases: string[];
  profile: {
    verified_languages: string[];
    verified_with: string | null;
    caveat: string | null;
    thinking: ThinkingWord;
    publisher_language_count: number | null;
  } | null;
  memory_class_gb: number | null;
  recommended: boolean;
  downloadable: boolean;
  installed: boolean;
  verified: boolean;
  loaded: boolean;
  blocked_reason: string | null;
  compatibility: string;
  loadable: boolean;
  needs_risk_confirmation: boolean;
  needs_load_warning: boolean;
  reasons: string[];
  required_bytes: number | null;
  estimate_source: "measured" | "planned" | "catalog" | "unknown";
  requirements: {
    model_memory: { bytes: number | null; source: string };
    recommended_total_ram_bytes: number | null;
    recommended_cpu_cores: number | null;
    cpu_architectures: string[];
    accelerators: string[];
    vram_for_full_offload_bytes: number | null;
    cpu_only: "comfortable" | "slow" | "impractical" | "unknown";
  };
  planned_context_length: number | null;
  reduced_context_length: number | null;
  budget_bytes: number | null;
  tier: "fast" | "balanced" | "quality" | null;
  fit: ModelFit;
}

export interface ModelRecommendation {
  tier: "fast" | "balanced" | "quality";
  model_id: string | null;
  model_name: string | null;
  reasons: string[];
}

export type DownloadEvent =
  | { model_id: string; state: "queued" | "verifying" | "done" | "cancelled" }
  | { model_id: string; state: "downloading"; received_bytes: number; total_bytes: number | null; bytes_per_second: number }
  | { model_id: string; state: "failed"; code: string; message: string };

// --- runtime control, hardware panel, settings ------------------------------

// The answer of recheck_runtime: what a fresh look at the inference server
// found.
export interface BackendCheck {
  state: "ready" | "not_found" | "blocked" | "broken" | "missing";
  path?: string | null;
  detail?: string | null;
  version?: string | null;
}

export interface SwitchPlan {
  from_model_id: string | null;
  to_model_id: string;
  recoverable_bytes: number | null;
  requires_unload: boolean;
  generations_in_flight: number;
  required_bytes: number | null;
  budget_now_bytes: number | null;
  budget_after_unload_bytes: number | null;
  fits_after_unload: boolean;
  notes: string[];
}

export interface HardwareProfile {
  os: string;
  os_version: string | null;
  arch: string;
  cpu_brand: string | null;
  cpu_cores_physical: number | null;
  cpu_cores_performance: number | null;
  cpu_cores_efficiency: number | null;
  gpu_name: string | null;
  gpu_cores: number | null;
  accelerators: string[];
  unified_memory: boolean;
  total_memory_bytes: number | null;
  available_memory_bytes: number | null;
  wired_memory_bytes: number | null;
  compressed_memory_bytes: number | null;
  swap_used_bytes: number | null;
  swap_total_bytes: number | null;
  free_disk_bytes: number | null;
  power_source: { source: string; percent: number | null };
  thermal: string;
  memory_pressure: string;
  paging: { swapouts_per_sec: number | null; pageouts_per_sec: number | null; page_size_bytes: number | null };
  measured_at: number;
}

export interface HardwareReport {
  hardware: HardwareProfile;
  profile: AppSettings["performance_profile"];
  budget: { bytes: number | null; basis: string; reasons: string[] };
  recommended_threads: number;
  backend_version: string | null;
  backend_flag_count: number | null;
}
