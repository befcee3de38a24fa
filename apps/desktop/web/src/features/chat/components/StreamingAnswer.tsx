// The answer while it streams in: its reasoning, its text so far, or the
// dots before either arrives. The only part of the chat that renders for
// every piece.
import { memo, useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { MarkdownMessage } from "../../../markdown/DeferredMarkdown";
import { useStreamText, type AnswerStream } from "../hooks/useAnswerStream";

// Blinks once a second by its own timer: a CSS animation made the page
// restyle on every frame for as long as the answer streamed.
function Caret() {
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

export const StreamingAnswer = memo(function StreamingAnswer({
  stream,
  busy,
}: {
  stream: AnswerStream;
  busy: boolean;
}) {
  const { t } = useTranslation();
  const { answer, reasoning } = useStreamText(stream);
  return (
    <>
      {busy && reasoning !== "" ? (
        // Keyed on whether the answer has begun, so the box starts open and
        // folds away once the answer's first text arrives.
        <details key={answer === "" ? "thinking" : "answering"} className="message__thinking" open={answer === ""}>
          <summary>{answer === "" ? t("chat.thinking") : t("chat.thought")}</summary>
          <div className="message__reasoning">{reasoning}</div>
        </details>
      ) : null}
      {answer !== "" ? (
        <article className="message message--assistant message--streaming">
          <div className="message__who">{t("chat.assistant")}</div>
          <div className="message__bubble">
            <MarkdownMessage source={answer} growing />
            <Caret />
          </div>
        </article>
      ) : busy ? (
        <article className="message message--pending" aria-live="polite">
          <span className="message__dots" aria-hidden="true">
            <span />
            <span />
            <span />
          </span>
          {t("chat.generating")}
        </article>
      ) : null}
    </>
  );
});
