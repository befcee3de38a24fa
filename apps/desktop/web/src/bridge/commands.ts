// One typed function per backend command the interface calls, so that each
// command's name, arguments and result type are written in one place. Every
// call goes through invokeCommand and so rejects with an IpcError.
import type { UpdateCheck } from "../features/about/types";
import type { AgentAnswer, AgentPreview, FolderGrant } from "../features/agent/types";
import type { DocumentRunStart, DocumentSummary, DocumentTask, DocumentTaskPlan } from "../features/documents/types";
import type {
  GgufInspection,
  InstalledModel,
  LinkInspection,
  LoadPlanPreview,
  PartialDownload,
  RuntimeDiagnostics,
  VerifyOutcome,
} from "../features/models/types";
import type { CapabilityRun, InstalledPlugin, PermissionGrant, PluginRuntimeInfo } from "../features/plugins/types";
import type { BenchmarkResult } from "../features/settings/types";
import type {
  AppInfo,
  AppSettings,
  BackendCheck,
  HardwareReport,
  ModelListEntry,
  ModelRecommendation,
  RuntimeStatus,
  SwitchPlan,
} from "../common/types";
import type { SpeechModel, Transcription, VoiceStatus } from "../common/voice/types";
import type {
  AnswerOutcome,
  ChatMessage,
  ConversationExport,
  ConversationSummary,
  EditResult,
  ExportFormat,
  SearchHit,
  SendResult,
} from "../features/chat/types";
import { invokeCommand } from "./ipc";
import { rememberModelNames } from "./modelNames";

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

// --- models view: the library, downloads, import and hub links ---------------

export function listModels(): Promise<ModelListEntry[]> {
  return invokeCommand<ModelListEntry[]>("list_models").then((list) => {
    rememberModelNames(list);
    return list;
  });
}

export function getRuntimeDiagnostics(): Promise<RuntimeDiagnostics> {
  return invokeCommand("get_runtime_diagnostics");
}

export function getModelRecommendations(): Promise<ModelRecommendation[]> {
  return invokeCommand("get_model_recommendations");
}

export function getHardwareReport(): Promise<HardwareReport> {
  return invokeCommand("get_hardware_report");
}

export function getPartialDownload(modelId: string): Promise<PartialDownload | null> {
  return invokeCommand("get_partial_download", { modelId });
}

export function downloadModel(modelId: string, restart: boolean): Promise<void> {
  return invokeCommand("download_model", { modelId, restart });
}

// Also stops a link download: its events and registry entry use the id
// download_model_link answered.
export function cancelDownload(modelId: string): Promise<void> {
  return invokeCommand("cancel_download", { modelId });
}

export function discardPartialDownload(modelId: string): Promise<void> {
  return invokeCommand("discard_partial_download", { modelId });
}

export function verifyModel(modelId: string): Promise<VerifyOutcome> {
  return invokeCommand("verify_model", { modelId });
}

export function deleteModel(modelId: string): Promise<void> {
  return invokeCommand("delete_model", { modelId });
}

// Runtime control, hardware, settings and the first-run flow.

export function saveSettings(settings: AppSettings): Promise<AppSettings> {
  return invokeCommand("save_settings", { settings });
}

// A retry also looks for the server again when none was found at start.
export function recheckRuntime(retry: boolean): Promise<BackendCheck> {
  return invokeCommand("recheck_runtime", { retry });
}

export function planModelSwitch(modelId: string): Promise<SwitchPlan> {
  return invokeCommand("plan_model_switch", { modelId });
}

export function startRuntime(modelId: string, acceptRisk: boolean): Promise<unknown> {
  return invokeCommand("start_runtime", { modelId, acceptRisk });
}

export function switchModel(modelId: string, interruptGeneration: boolean, acceptRisk: boolean): Promise<unknown> {
  return invokeCommand("switch_model", { modelId, interruptGeneration, acceptRisk });
}

export function stopRuntime(): Promise<RuntimeStatus> {
  return invokeCommand("stop_runtime");
}

export function restartRuntime(): Promise<unknown> {
  return invokeCommand("restart_runtime");
}

export function planModelLoad(modelId: string): Promise<LoadPlanPreview> {
  return invokeCommand("plan_model_load", { modelId });
}

export function inspectGgufFile(path: string): Promise<GgufInspection> {
  return invokeCommand("inspect_gguf_file", { path });
}

export function importGgufModel(path: string): Promise<InstalledModel> {
  return invokeCommand("import_gguf_model", { path });
}

export function cancelImport(): Promise<void> {
  return invokeCommand("cancel_import");
}

export function inspectModelLink(url: string): Promise<LinkInspection> {
  return invokeCommand("inspect_model_link", { url });
}

// Answers the id under which the download's events arrive.
export function downloadModelLink(url: string): Promise<string> {
  return invokeCommand("download_model_link", { url });
}

// The backend's default length, so two measurements stay comparable.
export function runBenchmark(): Promise<BenchmarkResult> {
  return invokeCommand("run_benchmark", { maxTokens: null });
}

// --- chat: the thinking switch and loading a model from the chat ------------

// Answers the stored settings.
export function setChatThinking(enabled: boolean): Promise<AppSettings> {
  return invokeCommand("set_chat_thinking", { enabled });
}

// Documents.
export function listDocuments(): Promise<DocumentSummary[]> {
  return invokeCommand("list_documents");
}

export function openDocument(path: string): Promise<DocumentSummary> {
  return invokeCommand("open_document", { path });
}

export function closeDocument(id: string): Promise<void> {
  return invokeCommand("close_document", { id });
}

export function planDocumentTask(documentId: string, task: DocumentTask): Promise<DocumentTaskPlan> {
  return invokeCommand("plan_document_task", { documentId, task });
}

// The task starts before this answers, so its first events may come first.
export function runDocumentTask(documentId: string, task: DocumentTask, input: string): Promise<DocumentRunStart> {
  return invokeCommand("run_document_task", { request: { documentId, task, input } });
}

export function cancelDocumentTask(runId: string): Promise<void> {
  return invokeCommand("cancel_document_task", { runId });
}

// Agent: the grants answer the whole list after every change.
export function agentGrants(): Promise<FolderGrant[]> {
  return invokeCommand("agent_grants");
}

export function agentAddFolder(path: string): Promise<FolderGrant[]> {
  return invokeCommand("agent_add_folder", { path });
}

export function agentRemoveFolder(grantId: string): Promise<FolderGrant[]> {
  return invokeCommand("agent_remove_folder", { grantId });
}

export function agentSetFolderEnabled(grantId: string, enabled: boolean): Promise<FolderGrant[]> {
  return invokeCommand("agent_set_folder_enabled", { grantId, enabled });
}

export function agentAsk(question: string, includeNoisy: boolean): Promise<AgentAnswer> {
  return invokeCommand("agent_ask", { question, includeNoisy });
}

export function agentStop(): Promise<void> {
  return invokeCommand("agent_stop");
}

// The grant's id picks the folder a relative path is read from, so two
// granted folders holding the same relative path cannot be confused.
export function agentPreview(
  path: string,
  fromLine: number | null,
  toLine: number | null,
  grantId: string,
): Promise<AgentPreview> {
  return invokeCommand("agent_preview", { path, fromLine, toLine, grantId });
}

// Plug-ins: every change answers the plug-in's record as it now stands.
export function listPlugins(): Promise<InstalledPlugin[]> {
  return invokeCommand("list_plugins");
}

export function pluginRuntimeInfo(): Promise<PluginRuntimeInfo> {
  return invokeCommand("plugin_runtime_info");
}

export function pluginLogs(): Promise<string[]> {
  return invokeCommand("plugin_logs");
}

export function setPluginEnabled(id: string, enabled: boolean): Promise<InstalledPlugin> {
  return invokeCommand("set_plugin_enabled", { id, enabled });
}

// The grant replaces the stored one whole.
export function setPluginGrant(id: string, grant: PermissionGrant): Promise<InstalledPlugin> {
  return invokeCommand("set_plugin_grant", { request: { id, grant } });
}

export function installPlugin(sourcePath: string): Promise<InstalledPlugin> {
  return invokeCommand("install_plugin", { sourcePath });
}

export function uninstallPlugin(id: string): Promise<void> {
  return invokeCommand("uninstall_plugin", { id });
}

// `input` is the plug-in's text, sent as it is; no options is null.
export function runPluginCapability(
  pluginId: string,
  capabilityId: string,
  input: string,
  options: unknown = null,
): Promise<CapabilityRun> {
  return invokeCommand("run_plugin_capability", { pluginId, capabilityId, input, options });
}

// --- voice input: recording, transcription and the speech models -------------

export function voiceStatus(): Promise<VoiceStatus> {
  return invokeCommand("voice_status");
}

export function startVoiceRecording(): Promise<void> {
  return invokeCommand("start_voice_recording");
}

// The level in dBFS, or null while nothing has been measured.
export function voiceLevel(): Promise<number | null> {
  return invokeCommand("voice_level");
}

export function stopVoiceRecording(): Promise<Transcription> {
  return invokeCommand("stop_voice_recording");
}

// Stops a recording or a transcription; a speech-model download goes on.
export function cancelVoiceRecording(): Promise<void> {
  return invokeCommand("cancel_voice_recording");
}

export function speechModels(): Promise<SpeechModel[]> {
  return invokeCommand("speech_models");
}

// Answers the id of the speech model that fits the free memory.
export function recommendSpeechModel(): Promise<string> {
  return invokeCommand("recommend_speech_model");
}

export function selectSpeechModel(modelId: string): Promise<void> {
  return invokeCommand("select_speech_model", { modelId });
}

// Answers at once; progress and the end arrive as speech-download events.
export function downloadSpeechModel(modelId: string): Promise<void> {
  return invokeCommand("download_speech_model", { modelId });
}

export function cancelSpeechModelDownload(): Promise<void> {
  return invokeCommand("cancel_speech_model_download");
}

export function deleteSpeechModel(modelId: string): Promise<void> {
  return invokeCommand("delete_speech_model", { modelId });
}
