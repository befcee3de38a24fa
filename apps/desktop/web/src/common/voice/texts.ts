// What the voice controls compute without drawing anything: the text of a
// failed voice command and how much of the level meter is lit.
import type { i18n as I18n } from "i18next";
import { IpcError, type Translate } from "../../bridge/ipc";

export const LEVEL_FLOOR_DBFS = -60;
export const LEVEL_STEPS = 10;

// The level clamped to the meter's range; no level counts as the floor.
export function clampedLevel(level: number | null): number {
  if (level === null || Number.isNaN(level)) return LEVEL_FLOOR_DBFS;
  return Math.min(Math.max(level, LEVEL_FLOOR_DBFS), 0);
}

export function litSteps(level: number | null): number {
  return Math.round(((clampedLevel(level) - LEVEL_FLOOR_DBFS) / -LEVEL_FLOOR_DBFS) * LEVEL_STEPS);
}

// Recognised text added to what the user typed: after it, one blank between.
export function withTranscript(typed: string, transcript: string): string {
  const kept = typed.trimEnd();
  return kept === "" ? transcript : `${kept} ${transcript}`;
}

function codeAndMessage(error: unknown): { code: string; message: string } {
  if (error instanceof IpcError) return { code: error.code, message: error.message };
  if (error !== null && typeof error === "object") {
    const record = error as { code?: unknown; message?: unknown };
    return {
      code: typeof record.code === "string" ? record.code : "",
      message: typeof record.message === "string" ? record.message : String(error),
    };
  }
  return { code: "", message: String(error) };
}

// The backend names a refused microphone the same way on every system; what
// the user can do about it differs, and Linux has no privacy switch to name.
function voiceKey(name: string, targetOs: string | null): string {
  if (name === "permission_denied" && targetOs === "linux") return "voice.errors.permission_denied_linux";
  return `voice.errors.${name}`;
}

const VOICE_PREFIX = "voice.";

// The name of a voice failure, the code less its "voice." prefix (such as
// model_missing); null for any other failure.
export function voiceErrorName(error: unknown): string | null {
  const { code } = codeAndMessage(error);
  return code.startsWith(VOICE_PREFIX) ? code.slice(VOICE_PREFIX.length) : null;
}

export function voiceErrorText(error: unknown, t: Translate, i18n: Pick<I18n, "exists">, targetOs: string | null): string {
  const { code, message } = codeAndMessage(error);
  const name = voiceErrorName(error);
  if (name !== null) {
    const key = voiceKey(name, targetOs);
    if (i18n.exists(key)) return t(key, { message });
  }
  if (code === "disk_full") return t("error.disk_full");
  return message;
}
