// A command whose answer a component shows: asked when the component
// appears (again when `deps` change, and every `everyMs` if given), with its
// last answer and the translated text of its last failure. A slow answer is
// never asked for a second time while the first is still on its way; when the
// question changes, the new one is asked at once and only its answer counts,
// and an answer that arrives after the component has gone is dropped.
import { useEffect, useRef, useState, useSyncExternalStore, type DependencyList } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "./ipc";

export interface CommandQuery<T> {
  value: T | null;
  // The translated text of the last failure, until an answer arrives.
  error: string | null;
  // Asks again now, unless an answer to the same question is on its way.
  reload(): void;
}

export interface QueryState<T> {
  value: T | null;
  // The last failure as it was thrown, wrapped so a thrown `null` still
  // counts; none once an answer arrives.
  failure: { reason: unknown } | null;
}

// The ordering of answers apart from React, so it can be driven step by
// step: each `ask` starts a new question, `reload` repeats the current one,
// `close` ends them all.
export interface QueryAsker<T> {
  current(): QueryState<T>;
  subscribe(listener: () => void): () => void;
  ask(): void;
  reload(): void;
  close(): void;
}

export function createQueryAsker<T>(task: () => Promise<T>): QueryAsker<T> {
  let state: QueryState<T> = { value: null, failure: null };
  const listeners = new Set<() => void>();
  // The question whose answer counts, and the one whose answer is awaited.
  let question = 0;
  let awaited: number | null = null;
  let closed = true;

  const settle = (mine: number, next: QueryState<T>) => {
    if (closed || mine !== question) return;
    state = next;
    for (const listener of listeners) listener();
  };

  const reload = () => {
    if (closed || awaited === question) return;
    const mine = question;
    awaited = mine;
    let answer: Promise<T>;
    try {
      answer = task();
    } catch (reason) {
      answer = Promise.reject(reason);
    }
    answer
      .then(
        (value) => settle(mine, { value, failure: null }),
        (reason: unknown) => settle(mine, { value: state.value, failure: { reason } }),
      )
      .finally(() => {
        if (awaited === mine) awaited = null;
      });
  };

  return {
    current: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    ask() {
      closed = false;
      question += 1;
      reload();
    },
    reload,
    close() {
      closed = true;
      question += 1;
    },
  };
}

export function useCommandQuery<T>(
  task: () => Promise<T>,
  deps: DependencyList,
  options: { everyMs?: number } = {},
): CommandQuery<T> {
  const { t } = useTranslation();
  const latestTask = useRef(task);
  latestTask.current = task;
  const [asker] = useState(() => createQueryAsker(() => latestTask.current()));
  const state = useSyncExternalStore(asker.subscribe, asker.current);
  const { everyMs } = options;

  useEffect(() => {
    asker.ask();
    const timer = everyMs !== undefined ? setInterval(asker.reload, everyMs) : undefined;
    return () => {
      asker.close();
      clearInterval(timer);
    };
    // The caller's deps decide when the question changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [asker, everyMs, ...deps]);

  return {
    value: state.value,
    error: state.failure === null ? null : errorText(state.failure.reason, t),
    reload: asker.reload,
  };
}
