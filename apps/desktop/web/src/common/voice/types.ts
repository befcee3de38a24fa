// Voice input: the recorder's status and the speech models.

export interface InstalledSpeechModel {
  id: string;
  path: string;
  bytes: number;
}

export interface VoiceStatus {
  backendAvailable: boolean;
  backendVersion: string;
  // Null when the input devices could not be listed.
  microphonePresent: boolean | null;
  installedModels: InstalledSpeechModel[];
  selectedModel: string;
  language: string;
  recording: boolean;
  transcribing: boolean;
}

export interface SpeechModel {
  id: string;
  name: string;
  downloadBytes: number;
  diskBytes: number;
  runtimeBytes: number;
  sha256: string;
  licence: string;
  multilingual: boolean;
  installed: boolean;
}

export interface Transcription {
  text: string;
  language: string;
  milliseconds: number;
}

// Sent whenever the whole percentage changes, then once with `done`.
export interface SpeechDownloadProgress {
  modelId: string;
  receivedBytes: number;
  totalBytes: number;
  percent: number;
  done: boolean;
  error: string | null;
}
