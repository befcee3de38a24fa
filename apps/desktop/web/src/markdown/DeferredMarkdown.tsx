// The Markdown renderer is the largest part of the interface (the parser,
// its GFM extension and the highlighter), and an empty chat needs none of it.
// It is fetched once the window has painted, so it never holds back the
// first frame; a message drawn before it arrives shows its plain text and is
// drawn again as Markdown when it does.
import { memo, useEffect, useSyncExternalStore } from "react";

type Renderer = (typeof import("./MarkdownMessage"))["MarkdownMessage"];

let renderer: Renderer | null = null;
let loading: Promise<void> | undefined;
const waiting = new Set<() => void>();

function load(): Promise<void> {
  loading ??= import("./MarkdownMessage").then(
    (module) => {
      renderer = module.MarkdownMessage;
      for (const wake of waiting) wake();
      // The first answer would otherwise pay for the parser's first run.
      setTimeout(module.warmUp, 0);
    },
    () => {
      // A failed fetch is tried again by the next message that needs it.
      loading = undefined;
    },
  );
  return loading;
}

function subscribe(wake: () => void): () => void {
  waiting.add(wake);
  return () => waiting.delete(wake);
}

const current = () => renderer;

// Starts fetching the renderer after the next painted frame.
export function preloadMarkdown(): void {
  requestAnimationFrame(() => setTimeout(() => void load(), 0));
}

export const MarkdownMessage = memo(function MarkdownMessage({
  source,
  growing = false,
}: {
  source: string;
  growing?: boolean;
}) {
  const Rendered = useSyncExternalStore(subscribe, current);
  useEffect(() => {
    if (Rendered === null) void load();
  }, [Rendered]);
  if (Rendered === null) return <div className="markdown markdown--plain">{source}</div>;
  return <Rendered source={source} growing={growing} />;
});
