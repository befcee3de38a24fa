import { describe, expect, it } from "vitest";
import type { ModelListEntry } from "../../src/common/types";
import { defaultModel } from "../../src/features/onboarding/choice";

const model = (id: string, extra: Partial<ModelListEntry>) => ({ id, installed: false, fit: "tight", tier: null, recommended: false, ...extra }) as ModelListEntry;

describe("the first-run flow's proposal", () => {
  it.each([
    ["an installed model that fits", [model("a", { tier: "balanced" }), model("b", { installed: true })], "b"],
    ["not an installed one that is too large", [model("a", { installed: true, fit: "too_large" }), model("b", { tier: "balanced" })], "b"],
    ["the balanced tier before the recommended one", [model("a", { recommended: true }), model("b", { tier: "balanced" })], "b"],
    ["the recommended one before a good fit", [model("a", { fit: "good" }), model("b", { recommended: true, fit: "unknown" })], "b"],
    ["a good fit when nothing else matches", [model("a", {}), model("b", { fit: "good" })], "b"],
    ["nothing among tight and unknown fits", [model("a", {}), model("b", { fit: "unknown" })], null],
  ])("picks %s", (_, models, expected) => {
    expect(defaultModel(models)?.id ?? null).toBe(expected);
  });
});
