import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import * as commands from "../../src/bridge/commands";
import { REPORT_COMMAND } from "../../src/bridge/ipc";

// The backend's command table, read from its source: a command the interface
// names must be one the backend answers.
const TABLE = readFileSync(new URL("../../../src/commands/table.cpp", import.meta.url), "utf8");
const BACKEND_COMMANDS = new Set([...TABLE.matchAll(/CommandInfo\{"(\w+)"/g)].map((match) => match[1]));

// What each typed function is called with here, and what must reach the host.
const CALLS: Record<keyof typeof commands, { args: unknown[]; command: string; sent?: unknown }> = {
  appInfo: { args: [], command: "app_info" },
  getSettings: { args: [], command: "get_settings" },
  getRuntimeStatus: { args: [], command: "get_runtime_status" },
  checkForUpdate: { args: [], command: "check_for_update" },
  exportDiagnostics: { args: [], command: "export_diagnostics" },
  saveTextFile: {
    args: ["/home/ada/report.txt", "text"],
    command: "save_text_file",
    sent: { path: "/home/ada/report.txt", contents: "text" },
  },
  thirdPartyNotices: { args: [], command: "third_party_notices" },
  listConversations: { args: [], command: "list_conversations" },
  createConversation: { args: [], command: "create_conversation", sent: {} },
  renameConversation: { args: ["c1", "Plans"], command: "rename_conversation", sent: { id: "c1", title: "Plans" } },
  deleteConversation: { args: ["c1"], command: "delete_conversation", sent: { id: "c1" } },
  listMessages: { args: ["c1"], command: "list_messages", sent: { conversationId: "c1" } },
  searchConversations: { args: ["tea"], command: "search_conversations", sent: { query: "tea", limit: 50 } },
  sendMessage: { args: ["c1", "Hi"], command: "send_message", sent: { conversationId: "c1", content: "Hi" } },
  editMessage: { args: ["m1", "Hi"], command: "edit_message", sent: { messageId: "m1", content: "Hi" } },
  regenerateAnswer: { args: ["c1"], command: "regenerate_answer", sent: { conversationId: "c1" } },
  cancelGeneration: { args: ["r1"], command: "cancel_generation", sent: { requestId: "r1" } },
  deleteMessage: { args: ["m1"], command: "delete_message", sent: { id: "m1" } },
  exportConversation: {
    args: ["c1", "json"],
    command: "export_conversation",
    sent: { id: "c1", format: "json" },
  },
  importConversation: { args: ["/home/ada/a.json"], command: "import_conversation", sent: { path: "/home/ada/a.json" } },
  // models view
  listModels: { args: [], command: "list_models" },
  getRuntimeDiagnostics: { args: [], command: "get_runtime_diagnostics" },
  getModelRecommendations: { args: [], command: "get_model_recommendations" },
  getHardwareReport: { args: [], command: "get_hardware_report" },
  getPartialDownload: { args: ["m1"], command: "get_partial_download", sent: { modelId: "m1" } },
  downloadModel: { args: ["m1", true], command: "download_model", sent: { modelId: "m1", restart: true } },
  cancelDownload: { args: ["m1"], command: "cancel_download", sent: { modelId: "m1" } },
  discardPartialDownload: { args: ["m1"], command: "discard_partial_download", sent: { modelId: "m1" } },
  verifyModel: { args: ["m1"], command: "verify_model", sent: { modelId: "m1" } },
  deleteModel: { args: ["m1"], command: "delete_model", sent: { modelId: "m1" } },
  planModelLoad: { args: ["m1"], command: "plan_model_load", sent: { modelId: "m1" } },
  inspectGgufFile: { args: ["/m/a.gguf"], command: "inspect_gguf_file", sent: { path: "/m/a.gguf" } },
  importGgufModel: { args: ["/m/a.gguf"], command: "import_gguf_model", sent: { path: "/m/a.gguf" } },
  cancelImport: { args: [], command: "cancel_import" },
  inspectModelLink: { args: ["https://h/x.gguf"], command: "inspect_model_link", sent: { url: "https://h/x.gguf" } },
  downloadModelLink: { args: ["https://h/x.gguf"], command: "download_model_link", sent: { url: "https://h/x.gguf" } },
  // runtime control, settings, hardware panel
  saveSettings: { args: [{ language: "de" }], command: "save_settings", sent: { settings: { language: "de" } } },
  recheckRuntime: { args: [true], command: "recheck_runtime", sent: { retry: true } },
  planModelSwitch: { args: ["m1"], command: "plan_model_switch", sent: { modelId: "m1" } },
  startRuntime: { args: ["m1", false], command: "start_runtime", sent: { modelId: "m1", acceptRisk: false } },
  switchModel: {
    args: ["m1", true, false],
    command: "switch_model",
    sent: { modelId: "m1", interruptGeneration: true, acceptRisk: false },
  },
  stopRuntime: { args: [], command: "stop_runtime" },
  restartRuntime: { args: [], command: "restart_runtime" },
  runBenchmark: { args: [], command: "run_benchmark", sent: { maxTokens: null } },
  setChatThinking: { args: [true], command: "set_chat_thinking", sent: { enabled: true } },
  listDocuments: { args: [], command: "list_documents" },
  openDocument: { args: ["/home/ada/a.pdf"], command: "open_document", sent: { path: "/home/ada/a.pdf" } },
  closeDocument: { args: ["d1"], command: "close_document", sent: { id: "d1" } },
  planDocumentTask: {
    args: ["d1", "ask"],
    command: "plan_document_task",
    sent: { documentId: "d1", task: "ask" },
  },
  runDocumentTask: {
    args: ["d1", "translate", "German"],
    command: "run_document_task",
    sent: { request: { documentId: "d1", task: "translate", input: "German" } },
  },
  cancelDocumentTask: { args: ["run-1"], command: "cancel_document_task", sent: { runId: "run-1" } },
  agentGrants: { args: [], command: "agent_grants" },
  agentAddFolder: { args: ["/home/ada/src"], command: "agent_add_folder", sent: { path: "/home/ada/src" } },
  agentRemoveFolder: { args: ["g1"], command: "agent_remove_folder", sent: { grantId: "g1" } },
  agentSetFolderEnabled: {
    args: ["g1", false],
    command: "agent_set_folder_enabled",
    sent: { grantId: "g1", enabled: false },
  },
  agentAsk: { args: ["wp_ajax", true], command: "agent_ask", sent: { question: "wp_ajax", includeNoisy: true } },
  agentStop: { args: [], command: "agent_stop" },
  agentPreview: {
    args: ["a.php", 3, null, "g1"],
    command: "agent_preview",
    sent: { path: "a.php", fromLine: 3, toLine: null, grantId: "g1" },
  },
  listPlugins: { args: [], command: "list_plugins" },
  pluginRuntimeInfo: { args: [], command: "plugin_runtime_info" },
  pluginLogs: { args: [], command: "plugin_logs" },
  setPluginEnabled: { args: ["p1", true], command: "set_plugin_enabled", sent: { id: "p1", enabled: true } },
  setPluginGrant: {
    args: ["p1", { granted: ["ai_inference"], allowed_hosts: [], allowed_paths: [] }],
    command: "set_plugin_grant",
    sent: { request: { id: "p1", grant: { granted: ["ai_inference"], allowed_hosts: [], allowed_paths: [] } } },
  },
  installPlugin: { args: ["/home/ada/tool"], command: "install_plugin", sent: { sourcePath: "/home/ada/tool" } },
  uninstallPlugin: { args: ["p1"], command: "uninstall_plugin", sent: { id: "p1" } },
  runPluginCapability: {
    args: ["p1", "summarize", "text"],
    command: "run_plugin_capability",
    sent: { pluginId: "p1", capabilityId: "summarize", input: "text", options: null },
  },
  // voice input
  voiceStatus: { args: [], command: "voice_status" },
  startVoiceRecording: { args: [], command: "start_voice_recording" },
  voiceLevel: { args: [], command: "voice_level" },
  stopVoiceRecording: { args: [], command: "stop_voice_recording" },
  cancelVoiceRecording: { args: [], command: "cancel_voice_recording" },
  speechModels: { args: [], command: "speech_models" },
  recommendSpeechModel: { args: [], command: "recommend_speech_model" },
  selectSpeechModel: { args: ["whisper-base-q5_1"], command: "select_speech_model", sent: { modelId: "whisper-base-q5_1" } },
  downloadSpeechModel: { args: ["whisper-base-q5_1"], command: "download_speech_model", sent: { modelId: "whisper-base-q5_1" } },
  cancelSpeechModelDownload: { args: [], command: "cancel_speech_model_download" },
  deleteSpeechModel: { args: ["whisper-base-q5_1"], command: "delete_speech_model", sent: { modelId: "whisper-base-q5_1" } },
};

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("typed commands", () => {
  it("the backend's command table was found", () => {
    expect(BACKEND_COMMANDS.size).toBeGreaterThan(50);
  });

  it.each(Object.entries(CALLS))("%s sends its command and arguments and answers the result", async (name, call) => {
    const invoke = vi.fn(async () => "answer");
    vi.stubGlobal("window", { __SORVANEL__: { invoke } });
    const send = commands[name as keyof typeof commands] as (...args: unknown[]) => Promise<unknown>;
    await expect(send(...call.args)).resolves.toBe("answer");
    expect(invoke).toHaveBeenCalledExactlyOnceWith(call.command, call.sent);
    expect(BACKEND_COMMANDS).toContain(call.command);
  });

  it("the failure report goes to a command the backend answers", () => {
    expect(BACKEND_COMMANDS).toContain(REPORT_COMMAND);
  });
});
