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

// A model answers, or will once it has loaded.
export function modelAvailable(status: RuntimeStatus | null): boolean {
  const state = status?.state;
  return state === "ready" || state === "dormant" || state === "loading";
}

export interface UpdateCheck {
  current: string;
  latest: string;
  newer_available: boolean;
  download_page: string;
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

export interface RuntimeDiagnostics {
  backend_version: string | null;
  context_length: number | null;
  gpu_layers: number | null;
  threads: number | null;
  resident_bytes: number | null;
  kv_cache_bytes: number | null;
  plan_notes: string[];
}

export type DownloadEvent =
  | { model_id: string; state: "queued" | "verifying" | "done" | "cancelled" }
  | { model_id: string; state: "downloading"; received_bytes: number; total_bytes: number | null; bytes_per_second: number }
  | { model_id: string; state: "failed"; code: string; message: string };

export interface PartialDownload {
  received_bytes: number;
  total_bytes: number | null;
}

export interface VerifyOutcome {
  result: "verified" | "mismatch" | "no_trusted_checksum";
}

export interface LoadPlanPreview {
  context_length: number;
  gpu_layers: number;
  threads: number;
  accelerator: string;
  kv_cache_bytes: number | null;
  memory_budget_bytes: number | null;
  estimated_total_bytes: number;
  notes: string[];
}

export type ModelProblem =
  | { kind: "vision_projector" | "embedding_model" | "no_chat_template" }
  | { kind: "split_file"; parts: number }
  | { kind: "unknown_architecture"; architecture: string }
  | { kind: "not_enough_disk"; needed_bytes: number; free_bytes: number }
  | { kind: "not_enough_memory"; needed_bytes: number };

export interface GgufFacts {
  name: string;
  file_size_bytes: number;
  size_label: string | null;
  architecture: string;
  quantization_label: string;
  context_length: number | null;
  license: string | null;
  languages: string[];
  has_chat_template: boolean;
  thinking: ThinkingWord;
  estimated_memory_bytes: number | null;
  memory_class_gb: number | null;
}

export interface GgufInspection extends GgufFacts {
  problems: ModelProblem[];
}

export interface ImportProgress {
  copied_bytes: number;
  total_bytes: number;
}

export interface InstalledModel {
  descriptor: { id: string; name: string };
}

export interface LinkInspection {
  file: {
    owner: string;
    repo: string;
    path: string;
    file_name: string;
    revision: string;
    size_bytes: number;
    sha256: string;
    license: string | null;
    inspection: GgufFacts | null;
  };
  fit: ModelFit;
  memory_class_gb: number | null;
  problems: ModelProblem[];
}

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

export interface BenchmarkResult {
  tokens_per_second: number | null;
  first_token_ms: number;
  total_ms: number;
  completion_tokens: number;
  load_ms: number;
  peak_resident_bytes: number | null;
  model_id: string;
  backend: string;
  profile: AppSettings["performance_profile"];
  accelerator: string;
  context_length: number;
  gpu_layers: number;
  threads: number;
  kv_cache_type: string;
  prompt: string;
}

// Documents: an open document, what a task will cover, and how far it got.
export type DocumentFormat = "plain_text" | "markdown" | "docx" | "pdf";
export type DocumentTask = "summarize" | "ask" | "translate";

export interface DocumentSummary {
  id: string;
  name: string;
  format: DocumentFormat;
  size_bytes: number;
  characters: number;
  words: number;
  estimated_tokens: number;
  state: { kind: "ready" | "truncated" };
  opened_at: number;
}

export type TaskCoverage =
  | { coverage: "complete"; chunks: number }
  | { coverage: "multi_pass"; chunks: number }
  | { coverage: "partial"; chunks_used: number; chunks_total: number; fraction: number };

export interface DocumentTaskPlan {
  passes: number;
  coverage: TaskCoverage;
}

export interface DocumentRunStart {
  run_id: string;
  plan: DocumentTaskPlan;
}

// Agent: the folders it may read, what an ask answered, and its steps.
export interface FolderGrant {
  id: string;
  path: string;
  label: string;
  enabled: boolean;
  available: boolean;
  createdAt: number;
}

export interface AgentSource {
  grantId: string;
  path: string;
  citation: string;
  fromLine: number | null;
  toLine: number | null;
  page: number | null;
}

export interface AgentHitLine {
  line: number;
  text: string;
  redacted: boolean;
}

export interface AgentHit {
  grantId: string;
  relativePath: string;
  name: string;
  extension: string;
  sizeBytes: number;
  modifiedAt: number | null;
  lines: AgentHitLine[];
}

export interface AgentAnswer {
  text: string;
  sources: AgentSource[];
  hits: AgentHit[];
  filesExamined: number;
  bytesRead: number;
  millis: number;
  stoppedBecause: string;
  guessed: boolean;
  explanation: string;
  injectionSeen: boolean;
  redacted: boolean;
  searchOnly: boolean;
}

export interface AgentPreview {
  text: string;
}

export interface AgentProgress {
  step: number;
  action: string;
  detail: string;
}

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

// --- voice input: the recorder and the speech models --------------------------

export interface InstalledSpeechModel {
  id: string;
  path: string;
  bytes: number;
}

export interface VoiceStatus {
  backendAvailable: boolean;
  backendVersion: string;
  // Null when the input devices could not be listed.
  microphonePresent: boolean | null;
  installedModels: InstalledSpeechModel[];
  selectedModel: string;
  language: string;
  recording: boolean;
  transcribing: boolean;
}

export interface SpeechModel {
  id: string;
  name: string;
  downloadBytes: number;
  diskBytes: number;
  runtimeBytes: number;
  sha256: string;
  licence: string;
  multilingual: boolean;
  installed: boolean;
}

export interface Transcription {
  text: string;
  language: string;
  milliseconds: number;
}

// Sent whenever the whole percentage changes, then once with `done`.
export interface SpeechDownloadProgress {
  modelId: string;
  receivedBytes: number;
  totalBytes: number;
  percent: number;
  done: boolean;
  error: string | null;
}
