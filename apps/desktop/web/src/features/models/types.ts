// The records of the Models section: downloads, checks, load plans and GGUF
// files, keys as the backend writes them.
import type { ModelFit, ThinkingWord } from "../../common/types";

export interface RuntimeDiagnostics {
  backend_version: string | null;
  context_length: number | null;
  gpu_layers: number | null;
  threads: number | null;
  resident_bytes: number | null;
  kv_cache_bytes: number | null;
  plan_notes: string[];
}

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

// What the two ways of adding a model file (a file on disk, a link) take.
export interface PanelProps {
  locale: string;
  disabled: boolean;
  onAdded: () => Promise<void>;
  // Told when the panel starts or ends work, so the view can hold back the
  // runtime's controls meanwhile.
  onBusyChange?: (busy: boolean) => void;
}
