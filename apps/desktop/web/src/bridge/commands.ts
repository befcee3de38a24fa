// One typed function per backend command the interface calls, so that each
// command's name, arguments and result type are written in one place. Every
// call goes through invokeCommand and so rejects with an IpcError.
import type { AppInfo, AppSettings, RuntimeStatus, UpdateCheck } from "../records";
import { invokeCommand } from "./ipc";

export function appInfo(): Promise<AppInfo> {
  return invokeCommand("app_info");
}

export function getSettings(): Promise<AppSettings> {
  return invokeCommand("get_settings");
}

export function getRuntimeStatus(): Promise<RuntimeStatus> {
  return invokeCommand("get_runtime_status");
}

export function checkForUpdate(): Promise<UpdateCheck> {
  return invokeCommand("check_for_update");
}

// The report as text; nothing is written until saveTextFile is called.
export function exportDiagnostics(): Promise<string> {
  return invokeCommand("export_diagnostics");
}

// Answers the path that was written, which is the one to show the user.
export function saveTextFile(path: string, contents: string): Promise<string> {
  return invokeCommand("save_text_file", { path, contents });
}

export function thirdPartyNotices(): Promise<string> {
  return invokeCommand("third_party_notices");
}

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

const SEARCH_LIMIT = 50;

export function listConversations(): Promise<ConversationSummary[]> {
  return invokeCommand("list_conversations");
}

// Without a title the backend gives its default, "New chat", which it
// replaces with words of the first message sent; a translated title would
// never be replaced.
export function createConversation(): Promise<ConversationSummary> {
  return invokeCommand("create_conversation", {});
}

export function renameConversation(id: string, title: string): Promise<ConversationSummary> {
  return invokeCommand("rename_conversation", { id, title });
}

export function deleteConversation(id: string): Promise<void> {
  return invokeCommand("delete_conversation", { id });
}

export function listMessages(conversationId: string): Promise<ChatMessage[]> {
  return invokeCommand("list_messages", { conversationId });
}

export function searchConversations(query: string): Promise<SearchHit[]> {
  return invokeCommand("search_conversations", { query, limit: SEARCH_LIMIT });
}

export function sendMessage(conversationId: string, content: string): Promise<SendResult> {
  return invokeCommand("send_message", { conversationId, content });
}

export function editMessage(messageId: string, content: string): Promise<EditResult> {
  return invokeCommand("edit_message", { messageId, content });
}

export function regenerateAnswer(conversationId: string): Promise<AnswerOutcome> {
  return invokeCommand("regenerate_answer", { conversationId });
}

export function cancelGeneration(requestId: string): Promise<void> {
  return invokeCommand("cancel_generation", { requestId });
}

export function deleteMessage(id: string): Promise<void> {
  return invokeCommand("delete_message", { id });
}

export function exportConversation(id: string, format: ExportFormat): Promise<ConversationExport> {
  return invokeCommand("export_conversation", { id, format });
}

export function importConversation(path: string): Promise<ConversationSummary> {
  return invokeCommand("import_conversation", { path });
}
