// A backend event followed while the component is shown. The subscription is
// made asynchronously; when the component goes before it is made, it is
// removed as soon as it is.
import { useEffect, useRef } from "react";
import { listenEvent } from "./ipc";

export function useBridgeEvent<T>(name: string, handler: (payload: T) => void): void {
  // The newest handler, so it may read the current render's values without
  // subscribing again.
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | undefined;
    void listenEvent<T>(name, (payload) => latest.current(payload)).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [name]);
}
