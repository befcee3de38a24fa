// The answer while it streams in. Before its first text arrives it is its
// reasoning so far or the dots, below the messages; once text arrives it is
// drawn in the message list (see MessageThread), where the stored message
// that ends it takes its place.
import { memo, useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useStreamText, type AnswerStream } from "../hooks/useAnswerStream";

// Blinks once a second by its own timer: a CSS animation made the page
// restyle on every frame for as long as the answer streamed.
export function Caret() {
  const caret = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const bar = caret.current;
    if (!bar || window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return;
    let visible = true;
    const timer = setInterval(() => {
      visible = !visible;
      bar.style.visibility = visible ? "" : "hidden";
    }, 500);
    return () => clearInterval(timer);
  }, []);
  return <span ref={caret} className="message__caret" aria-hidden="true" />;
}

// What shows of an answer in flight until its first text arrives.
export const PendingAnswer = memo(function PendingAnswer({ stream, busy }: { stream: AnswerStream; busy: boolean }) {
  const { t } = useTranslation();
  const { answer, reasoning } = useStreamText(stream);
  if (!busy || answer !== "") return null;
  return (
    <>
      {reasoning !== "" ? (
        <details className="message__thinking" open>
          <summary>{t("chat.thinking")}</summary>
          <div className="message__reasoning">{reasoning}</div>
        </details>
      ) : null}
      <article className="message message--pending" aria-live="polite">
        <span className="message__dots" aria-hidden="true">
          <span />
          <span />
          <span />
        </span>
        {t("chat.generating")}
      </article>
    </>
  );
});
