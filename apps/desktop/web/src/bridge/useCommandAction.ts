// A command run from a button: whether it is running, and its failure as the
// text to show. Two actions may share one error notice (a card with two
// buttons): the later one passes the first as `errorsShownBy`, so each run
// clears the shared text when it starts and the last failure is the one shown.
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "./ipc";

export type ActionOutcome<T> = { ok: true; value: T } | { ok: false };

export interface CommandAction {
  // True from the start of a run until it settles.
  pending: boolean;
  // The translated text of the last failure, until the next run starts.
  error: string | null;
  // Runs the task; a failure becomes the error text and never rejects.
  run<T>(task: () => Promise<T>): Promise<ActionOutcome<T>>;
  // Shows a failure that happened outside a run, such as a link that could
  // not be opened.
  fail(failure: unknown): void;
  clearError(): void;
}

export function useCommandAction(options: { errorsShownBy?: CommandAction } = {}): CommandAction {
  const { t } = useTranslation();
  const [pending, setPending] = useState(false);
  const [ownError, setOwnError] = useState<string | null>(null);
  const shared = options.errorsShownBy;

  const ownFail = useCallback((failure: unknown) => setOwnError(errorText(failure, t)), [t]);
  const ownClear = useCallback(() => setOwnError(null), []);
  const fail = shared ? shared.fail : ownFail;
  const clearError = shared ? shared.clearError : ownClear;

  const run = useCallback(
    async <T>(task: () => Promise<T>): Promise<ActionOutcome<T>> => {
      setPending(true);
      clearError();
      try {
        return { ok: true, value: await task() };
      } catch (failure) {
        fail(failure);
        return { ok: false };
      } finally {
        setPending(false);
      }
    },
    [fail, clearError],
  );

  return { pending, error: shared ? shared.error : ownError, run, fail, clearError };
}
