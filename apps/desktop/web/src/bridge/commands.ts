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
