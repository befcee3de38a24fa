import { describe, expect, it } from "vitest";
import { exportName } from "../../src/features/documents/texts";

describe("the default name of a saved document result", () => {
  it.each([
    ["report.pdf", "summarize", "report-summarize.md"],
    ["annual report.final.docx", "translate", "annual report.final-translate.md"],
    ["README", "ask", "README-ask.md"],
    [".notes", "summarize", ".notes-summarize.md"],
  ] as const)("%s with %s gives %s", (name, task, expected) => {
    expect(exportName(name, task)).toBe(expected);
  });
});
