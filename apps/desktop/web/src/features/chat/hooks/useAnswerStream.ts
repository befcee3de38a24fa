// The answer while it streams in, held outside React state. Pieces are
// gathered and handed on a few times a second, and only the components that
// read the text render again for them: the conversation list, the messages
// already there and the composer do not.
import { useMemo, useSyncExternalStore } from "react";

export interface StreamText {
  answer: string;
  reasoning: string;
}

export interface AnswerStream {
  // Names the answer's place in the message list, which the stored message
  // takes over when the answer ends, so what was drawn is kept, not drawn anew.
  readonly key: string;
  subscribe(listener: () => void): () => void;
  current(): StreamText;
  append(part: keyof StreamText, text: string): void;
  // Empties both texts at once, without waiting for a frame.
  reset(): void;
}

const EMPTY: StreamText = { answer: "", reasoning: "" };
// How often the shown text moves on at most. Reading speed is far below it,
// and each move costs the page a render, a layout and a paint of the answer
// whatever the number of pieces it carries.
export const STREAM_UPDATE_MS = 100;
// Faster than this, text is not read as it arrives: it passes by a
// screenful at a time. The moves then come less often, in proportion, down
// to one each `FLOOD_UPDATE_MS`: a model that floods the page with text
// does not also keep it busy drawing each move.
export const READ_ALONG_CHARS_PER_SECOND = 1000;
export const FLOOD_UPDATE_MS = 500;

// The wait before the next move, from the rate at which the last one's
// text arrived.
function nextWait(carried: number, elapsedMs: number): number {
  const perSecond = (carried * 1000) / Math.max(1, elapsedMs);
  const wait = (STREAM_UPDATE_MS * perSecond) / READ_ALONG_CHARS_PER_SECOND;
  return Math.min(FLOOD_UPDATE_MS, Math.max(STREAM_UPDATE_MS, wait));
}

let streams = 0;

export function createAnswerStream(): AnswerStream {
  streams += 1;
  const key = `answer-${streams}`;
  let shown = EMPTY;
  let waiting: StreamText | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let shownAt = 0;
  // Characters added since the last move, and the wait before the next.
  let carried = 0;
  let wait = STREAM_UPDATE_MS;
  const listeners = new Set<() => void>();

  const notify = () => listeners.forEach((listener) => listener());
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const flush = () => {
    cancel();
    if (waiting === null) return;
    shown = waiting;
    waiting = null;
    const now = Date.now();
    // The first move is shown at once and says nothing of the rate.
    if (shownAt !== 0) wait = nextWait(carried, now - shownAt);
    carried = 0;
    shownAt = now;
    notify();
  };

  return {
    key,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    current: () => shown,
    append(part, text) {
      if (text === "") return;
      const base = waiting ?? shown;
      waiting = { ...base, [part]: base[part] + text };
      carried += text.length;
      // The first piece shows at once; later ones wait for the next turn.
      if (timer === null) timer = setTimeout(flush, Math.max(0, shownAt + wait - Date.now()));
    },
    reset() {
      cancel();
      waiting = null;
      // The next answer's first piece shows at once too.
      shownAt = 0;
      carried = 0;
      wait = STREAM_UPDATE_MS;
      if (shown === EMPTY) return;
      shown = EMPTY;
      notify();
    },
  };
}

// One stream for the life of the component that owns it.
export function useAnswerStreamStore(): AnswerStream {
  return useMemo(createAnswerStream, []);
}

export function useStreamText(stream: AnswerStream): StreamText {
  return useSyncExternalStore(stream.subscribe, stream.current);
}

// Whether the answer's first text has arrived: renders its reader again only
// when that changes, not for every piece.
export function useAnswerBegun(stream: AnswerStream): boolean {
  return useSyncExternalStore(stream.subscribe, () => stream.current().answer !== "");
}
