// The agent's answer with the files it cites and the files it found, and a
// file opened from either. Everything a file or the model wrote is plain
// text, never markup.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../../kit/Button";
import { Icon } from "../../../kit/Icon";
import { Notice } from "../../../kit/Notice";
import type { AgentAnswer, AgentHit, AgentSource } from "../types";

// How many matched lines of a found file are shown under it.
const SHOWN_LINES = 3;

export interface AgentAnswerCardProps {
  answer: AgentAnswer;
  onOpenSource: (source: AgentSource) => void;
  onOpenHit: (hit: AgentHit) => void;
}

export function AgentAnswerCard({ answer, onOpenSource, onOpenHit }: AgentAnswerCardProps) {
  const { t, i18n } = useTranslation();
  const stopText = (reason: string) => {
    const key = `agent.stoppedBecause.${reason}`;
    return i18n.exists(key) ? t(key) : reason;
  };
  return (
    <div className="card" data-testid="agent-answer">
      <h2 className="card__title">{t("agent.answer")}</h2>
      {answer.injectionSeen ? <Notice tone="warning">{t("agent.injection")}</Notice> : null}
      {answer.redacted ? <Notice>{t("agent.redacted")}</Notice> : null}
      {answer.searchOnly ? <Notice>{t("agent.searchOnly")}</Notice> : null}
      {answer.guessed ? (
        <Notice>
          <strong>{t("agent.guessed")}</strong> {t("agent.guessedHint")}
        </Notice>
      ) : null}
      <p className="agent__text" data-testid="agent-answer-text">
        {answer.text}
      </p>
      {answer.sources.length > 0 ? (
        <>
          <h3 className="agent__subheading">{t("agent.sources")}</h3>
          <ul className="agent__list">
            {answer.sources.map((source, index) => (
              <li key={index}>
                <button
                  type="button"
                  className="agent__pick"
                  data-testid="agent-source"
                  onClick={() => onOpenSource(source)}
                >
                  <Icon name="document" size={14} /> <code>{source.citation}</code>
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {answer.hits.length > 0 ? (
        <>
          <h3 className="agent__subheading">{t("agent.results")}</h3>
          <ul className="agent__list">
            {answer.hits.map((hit, index) => (
              <li key={index} className="agent__hit">
                <button type="button" className="agent__pick" data-testid="agent-hit" onClick={() => onOpenHit(hit)}>
                  <code>{hit.relativePath}</code>
                </button>
                <div className="agent__lines">
                  {hit.lines.slice(0, SHOWN_LINES).map((line) => (
                    <div key={line.line} className="agent__line">
                      <span className="agent__line-number">{line.line}</span>
                      <code className="agent__line-text">{line.text}</code>
                    </div>
                  ))}
                </div>
              </li>
            ))}
          </ul>
        </>
      ) : (
        <p className="card__hint">{t("agent.noResults")}</p>
      )}
      <p className="card__hint" data-testid="agent-stats">
        {t("agent.examined", { count: answer.filesExamined })} · {t("agent.took", { ms: answer.millis })} ·{" "}
        {stopText(answer.stoppedBecause)}
      </p>
    </div>
  );
}

// An opened file shows below the answer and is brought into view.
export interface OpenedFile {
  title: string;
  text: string;
}

export function SourcePreview({ preview, onClose }: { preview: OpenedFile; onClose: () => void }) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  // Each opening, the same file again too.
  useEffect(() => {
    ref.current?.scrollIntoView({ block: "nearest" });
  }, [preview]);
  const { title, text } = preview;
  return (
    <div className="card" data-testid="agent-preview" ref={ref}>
      <div className="card__header">
        <h2 className="card__title agent__preview-title">{t("agent.previewTitle", { path: title })}</h2>
        <Button small icon="close" onClick={onClose}>
          {t("agent.close")}
        </Button>
      </div>
      <pre className="agent__preview">{text}</pre>
    </div>
  );
}
