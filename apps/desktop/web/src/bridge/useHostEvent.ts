// A subscription to one backend event for as long as a component wants it.
// The host confirms a subscription asynchronously; one given up before that
// confirmation is undone as soon as it arrives, so no handler outlives its
// component.
import { useEffect, useRef } from "react";
import type { HostEventName, HostEventPayloads } from "./events";
import { listenEvent } from "./ipc";

export function useHostEvent<E extends HostEventName>(
  event: E,
  handler: (payload: HostEventPayloads[E]) => void,
  active = true,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!active) return;
    let gone = false;
    let stop: (() => void) | undefined;
    void listenEvent(event, (payload) => latest.current(payload)).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      // A handler that never hears its event leaves a view waiting for
      // news that will not come; say so where a developer looks.
      (reason: unknown) => console.error(`listening for ${event} failed`, reason),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [event, active]);
}
