import type { ModelListEntry } from "../../common/types";

// The model the first-run flow proposes: one already on disk that fits,
// else the balanced tier, else the recommended model, else any good fit;
// never one too large for the memory free now.
export function defaultModel(models: ModelListEntry[]): ModelListEntry | null {
  const fits = (m: ModelListEntry) => m.fit !== "too_large";
  return (
    models.find((m) => m.installed && fits(m)) ??
    models.find((m) => m.tier === "balanced" && fits(m)) ??
    models.find((m) => m.recommended && fits(m)) ??
    models.find((m) => m.fit === "good") ??
    null
  );
}
