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


// The events of a task run as they arrive through documents://task.
export type DocumentEvent =
  | { kind: "started"; run_id: string; document_id: string; passes: number }
  | { kind: "pass"; run_id: string; index: number; total: number }
  | { kind: "token"; run_id: string; text: string }
  | {
      kind: "finished";
      run_id: string;
      document_id: string;
      text: string;
      coverage: TaskCoverage;
      coverage_key: string;
      fence_was_escaped: boolean;
      looks_like_injection: boolean;
    }
  | { kind: "failed"; run_id: string; code: string; message: string }
  | { kind: "cancelled"; run_id: string; text: string };
