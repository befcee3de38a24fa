// Records of the models view as the backend answers them, and a fake host
// that serves them.
import { FakeHost } from "./browser";

const GiB = 1_073_741_824;

export function modelEntry(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    name: id,
    publisher: "Example Labs",
    parameters: "4B",
    quantization: "Q4_K_M",
    license: "apache-2.0",
    context_length: 32768,
    file_size_bytes: 2 * GiB,
    min_memory_bytes: 3 * GiB,
    languages: ["en", "de"],
    use_cases: ["general_chat"],
    profile: null,
    memory_class_gb: null,
    recommended: false,
    downloadable: true,
    installed: false,
    verified: false,
    loaded: false,
    blocked_reason: null,
    compatibility: "compatible",
    loadable: true,
    needs_risk_confirmation: false,
    needs_load_warning: false,
    unloading_would_help: false,
    reasons: ["models.reason.fits_comfortably", "models.reason.estimate_from_catalog"],
    required_bytes: null,
    estimate_source: "catalog",
    reduced_context_length: null,
    budget_after_unload_bytes: null,
    budget_if_calm_bytes: null,
    requirements: {
      model_memory: { bytes: 3 * GiB, source: "catalog" },
      recommended_total_ram_bytes: 8 * GiB,
      recommended_cpu_cores: 4,
      cpu_architectures: ["x86_64", "aarch64"],
      accelerators: ["cpu"],
      vram_for_full_offload_bytes: null,
      cpu_only: "comfortable",
    },
    planned_context_length: null,
    budget_bytes: 9 * GiB,
    tier: null,
    fit: "good",
    ...extra,
  };
}

// One catalogue entry per compatibility word, and one per fit look.
export const CATALOGUE = [
  modelEntry("small", { name: "Small Chat", tier: "fast", recommended: true, fit: "good" }),
  modelEntry("limited", { name: "Lumen 3B", compatibility: "limited", fit: "tight" }),
  modelEntry("shorter", { name: "Corvid 7B", compatibility: "reduced_context", fit: "tight" }),
  modelEntry("busy", { name: "Heron 8B", compatibility: "memory_pressure", fit: "tight" }),
  modelEntry("huge", {
    name: "Atlas 70B",
    compatibility: "too_large",
    fit: "too_large",
    languages: ["en", "de", "fr", "es", "it", "pt", "ru", "uk"],
    memory_class_gb: 4,
    profile: {
      verified_languages: ["en"],
      verified_with: "run 3",
      caveat: "models.caveat.weak_ru",
      thinking: "always",
      publisher_language_count: null,
    },
  }),
  modelEntry("odd", { name: "Quokka X", compatibility: "unsupported_architecture", fit: "unknown", publisher: null }),
  modelEntry("mystery", { name: "Mystery", compatibility: "unknown", fit: "unknown", languages: [] }),
];

export const RECOMMENDATIONS = [
  { tier: "fast", model_id: "small", model_name: "Small Chat", reasons: ["models.why.fast"] },
  { tier: "balanced", model_id: null, model_name: null, reasons: ["models.why.nothing_fits"] },
  { tier: "quality", model_id: "small", model_name: "Small Chat", reasons: ["models.why.only_one_fits"] },
];

export const DIAGNOSTICS = {
  backend_version: "b6000",
  backend_path: "/opt/llama-server",
  port: 40123,
  pid: 4242,
  resident_bytes: 3 * GiB,
  context_length: 8192,
  gpu_layers: 0,
  threads: 6,
  kv_cache_bytes: 512 * 1024 * 1024,
  plan_notes: ["runtime.note.cpu_only_fallback"],
  log_tail: [],
};

export const HARDWARE_REPORT = {
  hardware: { cpu_brand: "Test CPU", cpu_cores_physical: 8, total_memory_bytes: 16 * GiB },
  budget: { bytes: 9 * GiB },
};

export function modelsHost(list: unknown[] = CATALOGUE): FakeHost {
  const host = new FakeHost();
  host.commands.list_models = () => list;
  host.commands.get_runtime_diagnostics = () => DIAGNOSTICS;
  host.commands.get_model_recommendations = () => RECOMMENDATIONS;
  host.commands.get_hardware_report = () => HARDWARE_REPORT;
  host.commands.get_partial_download = () => null;
  return host;
}
