// The words and names the documents section derives from a task and its
// records.
import type { Translate } from "../../bridge/ipc";
import type { DocumentTask, TaskCoverage } from "./types";

export const TASKS: readonly DocumentTask[] = ["summarize", "ask", "translate"];

export function coverageText(coverage: TaskCoverage, t: Translate): string {
  switch (coverage.coverage) {
    case "complete":
      return t("documents.coverage.complete");
    case "multi_pass":
      return t("documents.coverage.multi_pass", { chunks: coverage.chunks });
    case "partial":
      return t("documents.coverage.partial", {
        percent: Math.round(coverage.fraction * 100),
        used: coverage.chunks_used,
        total: coverage.chunks_total,
      });
  }
}

// The document's name less its last extension, then the task: report.pdf
// and summarize give report-summarize.md.
export function exportName(name: string, task: DocumentTask): string {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${stem}-${task}.md`;
}
