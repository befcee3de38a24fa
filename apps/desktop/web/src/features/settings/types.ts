import type { AppSettings } from "../../common/types";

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
