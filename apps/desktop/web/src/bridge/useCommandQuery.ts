// A command whose answer a component shows: asked when the component
// appears (again when `deps` change, and every `everyMs` if given), with its
// last answer and the translated text of its last failure. A slow answer is
// never asked for a second time while the first is still on its way, and an
// answer that arrives after the component has gone is dropped.
import { useCallback, useEffect, useRef, useState, type DependencyList } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "./ipc";

export interface CommandQuery<T> {
  value: T | null;
  // The translated text of the last failure, until an answer arrives.
  error: string | null;
  // Asks again now, unless an answer is still on its way.
  reload(): void;
}

export function useCommandQuery<T>(
  task: () => Promise<T>,
  deps: DependencyList,
  options: { everyMs?: number } = {},
): CommandQuery<T> {
  const { t } = useTranslation();
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latestTask = useRef(task);
  latestTask.current = task;
  const asking = useRef(false);
  const alive = useRef(true);
  const { everyMs } = options;

  const reload = useCallback(() => {
    if (asking.current) return;
    asking.current = true;
    latestTask
      .current()
      .then(
        (answer) => {
          if (!alive.current) return;
          setValue(answer);
          setError(null);
        },
        (failure: unknown) => {
          if (alive.current) setError(errorText(failure, t));
        },
      )
      .finally(() => {
        asking.current = false;
      });
  }, [t]);

  useEffect(() => {
    alive.current = true;
    reload();
    const timer = everyMs !== undefined ? setInterval(reload, everyMs) : undefined;
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
    // The caller's deps decide when the question changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reload, everyMs, ...deps]);

  return { value, error, reload };
}
