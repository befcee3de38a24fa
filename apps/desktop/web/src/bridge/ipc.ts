// Every backend command and event goes through this module. A failed command
// always rejects with an IpcError, whatever shape the rejection had, and a
// failure the backend could not explain is written to its log exactly once.
import type { HostEventName, HostEventPayloads } from "./events";
import { desktopHost } from "./host";

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export const KNOWN_ERROR_CODES = [
  "not_found",
  "invalid_input",
  "permission_denied",
  "unsupported",
  "insufficient_memory",
  "storage",
  "plugin",
  "runtime",
  "io",
  "disk_full",
  "network",
] as const;

// Why the file agent refused a path, as the backend's "agent.<reason>" codes
// name it (a preview of a file the agent cited); each has its own text.
export const AGENT_REFUSALS = [
  "traversal",
  "link_on_path",
  "outside_grant",
  "not_an_ordinary_file",
  "changed_underneath",
  "unreachable",
  "missing",
  "several_names",
  "timed_out",
] as const;
const AGENT_CODE_PREFIX = "agent.";

export { EVENTS } from "./events";

export class IpcError extends Error {
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.name = "IpcError";
    this.code = code;
  }
}

export const REPORT_COMMAND = "report_interface_error";

export function isDesktopShell(): boolean {
  return desktopHost() !== undefined;
}

function textForm(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason !== null && typeof reason === "object") {
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

export function normaliseRejection(reason: unknown): { code: string; message: string } {
  if (reason !== null && typeof reason === "object") {
    const record = reason as { code?: unknown; message?: unknown };
    if (typeof record.code === "string" && typeof record.message === "string") {
      return { code: record.code, message: record.message };
    }
  }
  if (reason instanceof Error) return { code: "unknown", message: reason.message };
  return { code: "unknown", message: textForm(reason) };
}

type FailureListener = (command: string, code: string) => void;
const failureListeners = new Set<FailureListener>();

// Lets the frame hear of every failed command, so that a fault of the whole
// application (a damaged database) is read again once a command meets it.
export function onCommandFailure(listener: FailureListener): () => void {
  failureListeners.add(listener);
  return () => failureListeners.delete(listener);
}

export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const host = desktopHost();
  if (!host) {
    throw new IpcError("unsupported", "Sorvanel commands are only available inside the desktop application.");
  }
  try {
    return (await host.invoke(name, args)) as T;
  } catch (reason) {
    const { code, message } = normaliseRejection(reason);
    // A rejection without an error record came from the shell itself (bad
    // arguments, an unknown command, a refused operation); nothing in the
    // backend logged it, so the page does. A failing report is not reported.
    if (code === "unknown" && name !== REPORT_COMMAND) {
      invokeCommand(REPORT_COMMAND, { command: name, code, detail: message }).catch(() => undefined);
    }
    for (const listener of failureListeners) listener(name, code);
    throw new IpcError(code, message);
  }
}

export async function listenEvent<E extends HostEventName>(
  event: E,
  handler: (payload: HostEventPayloads[E]) => void,
): Promise<() => void> {
  const host = desktopHost();
  if (!host) return () => undefined;
  return host.listen(event, (payload) => handler(payload as HostEventPayloads[E]));
}

function isKnownCode(code: string): boolean {
  return (KNOWN_ERROR_CODES as readonly string[]).includes(code);
}

function agentRefusal(code: string): string | null {
  if (!code.startsWith(AGENT_CODE_PREFIX)) return null;
  const reason = code.slice(AGENT_CODE_PREFIX.length);
  return (AGENT_REFUSALS as readonly string[]).includes(reason) ? reason : null;
}

function codeText(code: string, t: Translate): string {
  const refusal = agentRefusal(code);
  if (refusal !== null) return t(`error.agent.${refusal}`);
  return isKnownCode(code) ? t(`error.${code}`) : t("error.internal");
}

export function errorText(error: unknown, t: Translate): string {
  if (error instanceof IpcError) return codeText(error.code, t);
  return t("error.unknown");
}

export function documentTaskErrorText(code: string, t: Translate): string {
  if (code === "runtime") return t("documents.failed");
  return codeText(code, t);
}

const DISK_SPACE_REFUSAL = /this disk has \d+ MB free/;

export function downloadErrorText(code: string, message: string, button: string, t: Translate): string {
  if (code === "network" || code === "disk_full") return t(`models.downloadFailed.${code}`, { button });
  if (code === "invalid_input" && message === "checksum mismatch") return t("models.downloadFailed.checksum");
  if (code === "invalid_input" && DISK_SPACE_REFUSAL.test(message)) return t("models.blocked.disk_space");
  return codeText(code, t);
}
