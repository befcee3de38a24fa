// The chat records: conversations, messages, what starting an answer
// answered, and the events of an answer streaming in.

export interface ConversationSummary {
  id: string;
  title: string;
  updated_at: number;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "system";
  content: string;
}

// What send, edit and regenerate share: whether an answer started, and why
// not when none did.
export interface AnswerOutcome {
  request_id: string | null;
  pending_reason: string | null;
  dropped_from_context: number;
}

export interface SendResult extends AnswerOutcome {
  message: ChatMessage;
  conversation: ConversationSummary;
}

export interface EditResult extends AnswerOutcome {
  message: ChatMessage;
}

export interface SearchHit {
  conversation: ConversationSummary;
  excerpt: string | null;
}

export interface ConversationExport {
  suggested_name: string;
  contents: string;
}

export type ExportFormat = "markdown" | "json";

export interface ChatStats {
  prompt_tokens: number;
  completion_tokens: number;
  first_token_ms: number;
  total_ms: number;
}

export type ChatEvent =
  | { kind: "started"; conversation_id: string; request_id: string }
  | { kind: "token" | "reasoning"; conversation_id: string; request_id: string; text: string }
  | {
      kind: "finished";
      conversation_id: string;
      request_id: string;
      message: ChatMessage;
      stop_reason: string;
      stats: ChatStats;
      tokens_per_second: number | null;
      // The answer ran past the message limit and was kept up to it.
      cut_at_limit?: boolean;
    }
  | { kind: "failed"; conversation_id: string; request_id: string; code: string; message: string };
