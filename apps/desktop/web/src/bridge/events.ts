// What each backend event carries, so a subscriber names the event and gets
// its payload's type with it rather than choosing one at the call site.
import type { DownloadEvent } from "../common/types";
import type { SpeechDownloadProgress } from "../common/voice/types";
import type { AgentProgress } from "../features/agent/types";
import type { ChatEvent } from "../features/chat/types";
import type { DocumentEvent } from "../features/documents/types";
import type { ImportProgress } from "../features/models/types";

export const EVENTS = {
  chat: "ai://chat",
  download: "models://download",
  import: "models://import",
  document: "documents://task",
  agentProgress: "agent-progress",
  speechDownload: "speech-download",
} as const;

export interface HostEventPayloads {
  [EVENTS.chat]: ChatEvent;
  [EVENTS.download]: DownloadEvent;
  [EVENTS.import]: ImportProgress;
  [EVENTS.document]: DocumentEvent;
  [EVENTS.agentProgress]: AgentProgress;
  [EVENTS.speechDownload]: SpeechDownloadProgress;
}

export type HostEventName = keyof HostEventPayloads;
