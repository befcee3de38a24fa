// A command run from a button: whether it is running, and its failure as the
// text to show. Two actions may share one error notice (a card with two
// buttons): the later one passes the first as `errorsShownBy`, so each run
// clears the shared text when it starts and the last failure is the one shown.
// A view whose actions each act on one item (a model card) names the item,
// and reads which one is busy.
import { useCallback, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { errorText, type Translate } from "./ipc";

export type ActionOutcome<T> = { ok: true; value: T } | { ok: false };

export interface CommandAction {
  // True from the start of a run until every run started has settled.
  pending: boolean;
  // The item the latest run under way acts on, while one is.
  busyKey: string | null;
  // The translated text of the last failure, until the next run starts.
  error: string | null;
  // Runs the task; a failure becomes the error text and never rejects.
  run<T>(task: () => Promise<T>, key?: string): Promise<ActionOutcome<T>>;
  // Shows a failure that happened outside a run, such as a link that could
  // not be opened.
  fail(failure: unknown): void;
  // Shows a failure already in words, such as one an event reported as a
  // code.
  failWith(text: string): void;
  clearError(): void;
}

export interface ActionState {
  pending: boolean;
  busyKey: string | null;
  // The last failure as it was thrown, wrapped so a thrown `null` still
  // counts, or its words when it came as words.
  failure: { reason: unknown } | { text: string } | null;
}

// Where a run's failure is shown: its own action, or the one it shares a
// notice with.
export interface FailureSink {
  fail(failure: unknown): void;
  failWith(text: string): void;
  clearError(): void;
}

// The action's state apart from React, so its runs can be driven step by
// step.
export interface ActionRunner extends FailureSink {
  current(): ActionState;
  subscribe(listener: () => void): () => void;
  run<T>(task: () => Promise<T>, sink?: FailureSink, key?: string): Promise<ActionOutcome<T>>;
}

export function createActionRunner(): ActionRunner {
  let state: ActionState = { pending: false, busyKey: null, failure: null };
  let running = 0;
  const listeners = new Set<() => void>();
  const change = (next: Partial<ActionState>) => {
    state = { ...state, ...next };
    for (const listener of listeners) listener();
  };
  const own: FailureSink = {
    fail: (reason) => change({ failure: { reason } }),
    failWith: (text) => change({ failure: { text } }),
    clearError: () => {
      if (state.failure !== null) change({ failure: null });
    },
  };

  return {
    ...own,
    current: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async run<T>(task: () => Promise<T>, sink: FailureSink = own, key?: string): Promise<ActionOutcome<T>> {
      running += 1;
      change({ pending: true, busyKey: key ?? null });
      sink.clearError();
      try {
        return { ok: true, value: await task() };
      } catch (failure) {
        sink.fail(failure);
        return { ok: false };
      } finally {
        running -= 1;
        if (running === 0) change({ pending: false, busyKey: null });
      }
    },
  };
}

export interface CommandActionOptions {
  errorsShownBy?: CommandAction;
  // The words for a failure where the common ones say too little; the
  // common error text otherwise.
  describe?: (failure: unknown, t: Translate) => string;
}

export function useCommandAction(options: CommandActionOptions = {}): CommandAction {
  const { t } = useTranslation();
  const [runner] = useState(createActionRunner);
  const state = useSyncExternalStore(runner.subscribe, runner.current);
  const shared = options.errorsShownBy;
  const sink: FailureSink = shared ?? runner;
  const latestSink = useRef(sink);
  latestSink.current = sink;
  const run = useCallback(
    <T>(task: () => Promise<T>, key?: string) => runner.run(task, latestSink.current, key),
    [runner],
  );
  const describe = options.describe ?? errorText;
  const { failure } = state;
  const ownError = failure === null ? null : "text" in failure ? failure.text : describe(failure.reason, t);

  return {
    pending: state.pending,
    busyKey: state.busyKey,
    error: shared ? shared.error : ownError,
    run,
    fail: sink.fail,
    failWith: sink.failWith,
    clearError: sink.clearError,
  };
}
