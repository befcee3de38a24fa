// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  cancelGeneration,
  createConversation,
  deleteConversation,
  deleteMessage,
  editMessage,
  exportConversation,
  getRuntimeStatus,
  getSettings,
  importConversation,
  listConversations,
  listMessages,
  listModels,
  regenerateAnswer,
  renameConversation,
  saveTextFile,
  searchConversations,
  sendMessage,
  setChatThinking,
  startRuntime,
  voiceStatus,
} from "../../bridge/commands";
