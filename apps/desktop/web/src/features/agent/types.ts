// Agent: the folders it may read, what an ask answered, and its steps.
export interface FolderGrant {
  id: string;
  path: string;
  label: string;
  enabled: boolean;
  available: boolean;
  createdAt: number;
}

export interface AgentSource {
  grantId: string;
  path: string;
  citation: string;
  fromLine: number | null;
  toLine: number | null;
  page: number | null;
}

export interface AgentHitLine {
  line: number;
  text: string;
  redacted: boolean;
}

export interface AgentHit {
  grantId: string;
  relativePath: string;
  name: string;
  extension: string;
  sizeBytes: number;
  modifiedAt: number | null;
  lines: AgentHitLine[];
}

export interface AgentAnswer {
  text: string;
  sources: AgentSource[];
  hits: AgentHit[];
  filesExamined: number;
  bytesRead: number;
  millis: number;
  stoppedBecause: string;
  guessed: boolean;
  explanation: string;
  injectionSeen: boolean;
  redacted: boolean;
  searchOnly: boolean;
}

export interface AgentPreview {
  text: string;
}

export interface AgentProgress {
  step: number;
  action: string;
  detail: string;
}
