// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  agentAddFolder,
  agentAsk,
  agentGrants,
  agentPreview,
  agentRemoveFolder,
  agentSetFolderEnabled,
  agentStop,
  voiceStatus,
} from "../../bridge/commands";
