// The answer while it streams in: its reasoning, its text so far, or the
// dots before either arrives. The only part of the chat that renders for
// every piece.
import { memo } from "react";
import { useTranslation } from "react-i18next";
import { MarkdownMessage } from "../../../markdown/MarkdownMessage";
import { useStreamText, type AnswerStream } from "../hooks/useAnswerStream";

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
            <span className="message__caret" aria-hidden="true" />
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
