// The answer while it streams in, held outside React state. Pieces are
// gathered and handed on at most once a frame, and only the components that
// read the text render again for them: the conversation list, the messages
// already there and the composer do not.
import { useMemo, useSyncExternalStore } from "react";

export interface StreamText {
  answer: string;
  reasoning: string;
}

export interface AnswerStream {
  subscribe(listener: () => void): () => void;
  current(): StreamText;
  append(part: keyof StreamText, text: string): void;
  // Empties both texts at once, without waiting for a frame.
  reset(): void;
}

const EMPTY: StreamText = { answer: "", reasoning: "" };
// A hidden window may draw no frames; the text still moves on this often.
const LATEST_FLUSH_MS = 100;

export function createAnswerStream(): AnswerStream {
  let shown = EMPTY;
  let waiting: StreamText | null = null;
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const listeners = new Set<() => void>();

  const notify = () => listeners.forEach((listener) => listener());
  const cancel = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    frame = null;
    timer = null;
  };
  const flush = () => {
    cancel();
    if (waiting === null) return;
    shown = waiting;
    waiting = null;
    notify();
  };

  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    current: () => shown,
    append(part, text) {
      if (text === "") return;
      const base = waiting ?? shown;
      waiting = { ...base, [part]: base[part] + text };
      if (frame === null && typeof requestAnimationFrame === "function") frame = requestAnimationFrame(flush);
      if (timer === null) timer = setTimeout(flush, LATEST_FLUSH_MS);
    },
    reset() {
      cancel();
      waiting = null;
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
