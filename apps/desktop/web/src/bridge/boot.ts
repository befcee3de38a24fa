// The three answers the frame needs before it can show stored values. They
// are asked for before the interface's own script is even read, so the
// backend works on them meanwhile; the first render then starts from them
// (the stored language, theme and view, or the first-run guide) instead of
// drawing the defaults and changing a moment later.
import type { AppInfo, AppSettings, RuntimeStatus } from "../common/types";
import { appInfo, getRuntimeStatus, getSettings } from "./commands";
import { isDesktopShell } from "./ipc";

export type BootAnswers = [AppInfo, AppSettings, RuntimeStatus];

let pending: Promise<BootAnswers> | undefined;
let answered: BootAnswers | undefined;

// Starts the boot calls on the first call and answers the same promise on
// every later one; undefined outside the desktop application, where there is
// no backend to ask.
export function bootCalls(): Promise<BootAnswers> | undefined {
  if (!isDesktopShell()) return undefined;
  if (!pending) {
    pending = Promise.all([appInfo(), getSettings(), getRuntimeStatus()]);
    // The frame handles a failure once it has mounted; until then the
    // rejection must not count as unhandled.
    pending.then(
      (answers) => {
        answered = answers;
      },
      () => undefined,
    );
  }
  return pending;
}

// The answers, once all three have arrived.
export function bootAnswers(): BootAnswers | undefined {
  return answered;
}

// Resolves once the boot calls have settled either way, or after `limitMs`:
// a backend still busy starting must not keep the window blank.
export function bootSettled(limitMs: number): Promise<void> {
  const boot = bootCalls();
  if (!boot) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    boot.then(done, done);
  });
}
