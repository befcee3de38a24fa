// The three answers the frame needs before it can show stored values. They
// are asked for as soon as the script runs, before the first render, so the
// backend works on them while the page draws; the frame then waits on these
// same promises instead of asking again once it has painted.
import type { AppInfo, AppSettings, RuntimeStatus } from "../common/types";
import { appInfo, getRuntimeStatus, getSettings } from "./commands";
import { isDesktopShell } from "./ipc";

export type BootAnswers = [AppInfo, AppSettings, RuntimeStatus];

let pending: Promise<BootAnswers> | undefined;

// Starts the boot calls on the first call and answers the same promise on
// every later one; undefined outside the desktop application, where there is
// no backend to ask.
export function bootCalls(): Promise<BootAnswers> | undefined {
  if (!isDesktopShell()) return undefined;
  if (!pending) {
    pending = Promise.all([appInfo(), getSettings(), getRuntimeStatus()]);
    // The frame handles a failure once it has mounted; until then the
    // rejection must not count as unhandled.
    pending.catch(() => undefined);
  }
  return pending;
}
