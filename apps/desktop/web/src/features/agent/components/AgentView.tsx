// The agent section: the folders the read-only file agent may read, a
// question about them, the agent's steps while it works, and its answer with
// the files it cites. Everything a file or the model wrote is shown as plain
// text, never as markup.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  agentAddFolder,
  agentAsk,
  agentGrants,
  agentPreview,
  agentRemoveFolder,
  agentSetFolderEnabled,
  agentStop,
  voiceStatus,
} from "../api";
import { pickFolder } from "../../../bridge/dialogs";
import { EVENTS, errorText } from "../../../bridge/ipc";
import { useHostEvent } from "../../../bridge/useHostEvent";
import { AutoGrowTextarea } from "../../../kit/AutoGrowTextarea";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { Field } from "../../../kit/Field";
import { Icon } from "../../../kit/Icon";
import { Notice } from "../../../kit/Notice";
import { Switch } from "../../../kit/Switch";
import type { AgentAnswer, AgentHit, AgentProgress, AgentSource, FolderGrant } from "../types";
import type { VoiceStatus } from "../../../common/voice/types";
import { VoiceRecorder } from "../../../common/voice/VoiceRecorder";
import { withTranscript } from "../../../common/voice/texts";

// How many matched lines of a found file are shown under it.
const SHOWN_LINES = 3;

// The last real component of a folder path, for either separator; the whole
// path when it has none.
export function folderName(path: string): string {
  const parts = path.split(/[/\\]/).filter((part) => part !== "");
  return parts[parts.length - 1] ?? path;
}

// The question, steps and answer outlive the view while the program runs, so
// leaving the section and coming back finds them (and an ask still working)
// as they were.
interface AgentSession {
  question: string;
  working: boolean;
  steps: AgentProgress[];
  answer: AgentAnswer | null;
  error: string | null;
  // The ask in flight; a view shown again waits for it.
  pending: Promise<AgentAnswer> | null;
}

const session: AgentSession = { question: "", working: false, steps: [], answer: null, error: null, pending: null };

export function AgentView({ targetOs = null }: { targetOs?: string | null }) {
  const { t, i18n } = useTranslation();
  const [grants, setGrants] = useState<FolderGrant[]>([]);
  const [question, setQuestion] = useState(session.question);
  const [working, setWorking] = useState(session.working);
  const [steps, setSteps] = useState<AgentProgress[]>(session.steps);
  const [answer, setAnswer] = useState<AgentAnswer | null>(session.answer);
  const [error, setError] = useState<string | null>(session.error);
  const [includeNoisy, setIncludeNoisy] = useState(false);
  const [preview, setPreview] = useState<{ title: string; text: string } | null>(null);
  // An opened source shows below the answer; it is brought into view.
  const previewRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (preview !== null) previewRef.current?.scrollIntoView({ block: "nearest" });
  }, [preview]);
  const [adding, setAdding] = useState<string | null>(null);
  const [removing, setRemoving] = useState<FolderGrant | null>(null);
  const [voice, setVoice] = useState<VoiceStatus | null>(null);

  // An answer that arrives after the view is left is dropped.
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const fail = useCallback(
    (reason: unknown) => {
      if (shown.current) setError(errorText(reason, t));
    },
    [t],
  );
  const replaceGrants = (list: FolderGrant[]) => {
    if (shown.current) setGrants(list);
  };

  // Without a status there is no microphone control.
  const readVoiceStatus = useCallback(() => {
    voiceStatus().then(
      (status) => shown.current && setVoice(status),
      () => shown.current && setVoice(null),
    );
  }, []);

  useEffect(() => {
    Object.assign(session, { question, working, steps, answer, error });
  }, [question, working, steps, answer, error]);

  // An ask that began before the view was left answers here.
  useEffect(() => {
    const pending = session.pending;
    if (pending === null) return;
    pending.then(
      (answered) => {
        if (shown.current) setAnswer(answered);
      },
      (reason: unknown) => fail(reason),
    ).finally(() => {
      if (shown.current) setWorking(false);
    });
    // Once, for the ask that was running when the view appeared.
  }, []);

  useEffect(() => {
    agentGrants().then(replaceGrants, fail);
  }, [fail]);
  useEffect(readVoiceStatus, [readVoiceStatus]);

  const addTranscript = useCallback((text: string) => {
    setQuestion((held) => withTranscript(held, text));
  }, []);

  // Progress carries no ask id: every step that arrives while the view is
  // shown is listed.
  useHostEvent(EVENTS.agentProgress, (progress) => setSteps((list) => [...list, progress]));

  const usable = grants.some((grant) => grant.enabled && grant.available);
  const trimmed = question.trim();

  const addFolder = async () => {
    try {
      const path = await pickFolder(t("agent.addFolderTitle"));
      if (path !== null && shown.current) setAdding(path);
    } catch (reason) {
      fail(reason);
    }
  };

  const allow = (path: string) => {
    setAdding(null);
    agentAddFolder(path).then((list) => {
      replaceGrants(list);
      if (shown.current) setError(null);
    }, fail);
  };

  const remove = (grant: FolderGrant) => {
    setRemoving(null);
    agentRemoveFolder(grant.id).then(replaceGrants, fail);
  };

  const toggle = (grant: FolderGrant) => {
    agentSetFolderEnabled(grant.id, !grant.enabled).then(replaceGrants, fail);
  };

  const ask = async () => {
    if (trimmed === "" || working || !usable) return;
    setWorking(true);
    setSteps([]);
    setAnswer(null);
    setError(null);
    const pending = agentAsk(trimmed, includeNoisy);
    session.pending = pending;
    session.working = true;
    try {
      const answered = await pending;
      session.answer = answered;
      if (shown.current) setAnswer(answered);
    } catch (reason) {
      session.error = errorText(reason, t);
      fail(reason);
    } finally {
      if (session.pending === pending) {
        session.pending = null;
        session.working = false;
      }
      if (shown.current) setWorking(false);
    }
  };

  const stop = () => {
    // The ask itself answers once the search has stopped; a failed stop has
    // nothing to add to that.
    agentStop().catch(() => undefined);
  };

  const open = async (title: string, request: Promise<{ text: string }>) => {
    try {
      const { text } = await request;
      if (shown.current) setPreview({ title, text });
    } catch (reason) {
      fail(reason);
    }
  };
  const openSource = (source: AgentSource) =>
    void open(source.citation, agentPreview(source.path, source.fromLine, source.toLine, source.grantId));
  const openHit = (hit: AgentHit) => {
    const first = hit.lines[0]?.line ?? null;
    const last = hit.lines[hit.lines.length - 1]?.line ?? null;
    void open(hit.relativePath, agentPreview(hit.relativePath, first, last, hit.grantId));
  };

  const stopText = (reason: string) => {
    const key = `agent.stoppedBecause.${reason}`;
    return i18n.exists(key) ? t(key) : reason;
  };

  return (
    <section className="view agent">
      <header className="view__header view__header--actions">
        <div>
          <h1 className="view__title">{t("agent.title")}</h1>
          <p className="view__subtitle">{t("agent.subtitle")}</p>
        </div>
        <Badge tone="accent">
          <Icon name="shield" size={14} /> {t("agent.readOnly")}
        </Badge>
      </header>
      <div className="view__body">
        {error !== null ? <Notice tone="danger">{error}</Notice> : null}

        <div className="card" data-testid="agent-folders">
          <div className="card__header">
            <h2 className="card__title">{t("agent.folders")}</h2>
            <Button icon="plus" data-testid="agent-add-folder" onClick={() => void addFolder()}>
              {t("agent.addFolder")}
            </Button>
          </div>
          <p className="card__hint">{t("agent.readOnlyHint")}</p>
          {grants.length === 0 ? (
            <Notice>
              <strong>{t("agent.noFolders")}</strong> {t("agent.noFoldersHint")}
            </Notice>
          ) : (
            <ul className="agent__grants">
              {grants.map((grant) => (
                <li key={grant.id} className="agent__grant" data-testid="agent-grant">
                  <div className="agent__grant-text">
                    <span className="agent__grant-name">
                      <Icon name="folder" size={14} /> {grant.label}
                      {!grant.available ? <Badge tone="warning">{t("agent.unavailable")}</Badge> : null}
                    </span>
                    <code className="agent__path">{grant.path}</code>
                    {!grant.available ? <p className="card__hint">{t("agent.unavailableHint")}</p> : null}
                  </div>
                  <div className="agent__grant-actions">
                    <Switch
                      checked={grant.enabled}
                      label={`${grant.label}: ${grant.enabled ? t("agent.enabled") : t("agent.disabled")}`}
                      onChange={() => toggle(grant)}
                    />
                    <span className="agent__switch-state" aria-hidden="true">
                      {grant.enabled ? t("agent.enabled") : t("agent.disabled")}
                    </span>
                    <Button
                      variant="danger"
                      small
                      icon="trash"
                      aria-label={`${t("agent.remove")}: ${grant.label}`}
                      onClick={() => setRemoving(grant)}
                    >
                      {t("agent.remove")}
                    </Button>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>

        <div className="card">
          <h2 className="card__title">{t("agent.question")}</h2>
          <div className="agent__ask">
            <AutoGrowTextarea
              className="input agent__question"
              data-testid="agent-question"
              aria-label={t("agent.question")}
              placeholder={t("agent.questionPlaceholder")}
              minHeight={56}
              maxHeight={200}
              value={question}
              disabled={!usable}
              onChange={(event) => setQuestion(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
                  event.preventDefault();
                  void ask();
                }
              }}
            />
            <VoiceRecorder
              status={voice}
              disabled={!usable || working}
              targetOs={targetOs}
              onTranscript={addTranscript}
              onError={setError}
              onChanged={readVoiceStatus}
            />
            {working ? (
              <Button variant="danger" icon="stop" data-testid="agent-stop" onClick={stop}>
                {t("agent.stop")}
              </Button>
            ) : (
              <Button
                variant="primary"
                icon="search"
                data-testid="agent-ask"
                disabled={!usable || trimmed === ""}
                onClick={() => void ask()}
              >
                {t("agent.ask")}
              </Button>
            )}
          </div>
          <Field
            name={t("agent.includeNoisy")}
            hint={t("agent.includeNoisyHint")}
            control={<Switch checked={includeNoisy} label={t("agent.includeNoisy")} onChange={setIncludeNoisy} />}
          />
        </div>

        {working || steps.length > 0 ? (
          <div className="card" data-testid="agent-activity">
            <div className="card__header">
              <h2 className="card__title">{t("agent.activity")}</h2>
              {working ? <span className="agent__spinner" aria-hidden="true" /> : null}
            </div>
            <div role="status">
              <ol className="agent__steps">
              {steps.map((step, index) => (
                <li key={index} className="agent__step">
                  <span className="agent__action">{step.action}</span>
                  <span>{step.detail}</span>
                </li>
              ))}
              {working ? <li className="agent__step agent__step--working">{t("agent.working")}</li> : null}
              </ol>
            </div>
          </div>
        ) : null}

        {answer !== null ? (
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
                        onClick={() => openSource(source)}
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
                      <button type="button" className="agent__pick" data-testid="agent-hit" onClick={() => openHit(hit)}>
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
        ) : null}

        {preview !== null ? (
          <div className="card" data-testid="agent-preview" ref={previewRef}>
            <div className="card__header">
              <h2 className="card__title agent__preview-title">{t("agent.previewTitle", { path: preview.title })}</h2>
              <Button small icon="close" onClick={() => setPreview(null)}>
                {t("agent.close")}
              </Button>
            </div>
            <pre className="agent__preview">{preview.text}</pre>
          </div>
        ) : null}
      </div>

      {adding !== null ? (
        <ConfirmDialog
          tone="primary"
          title={t("agent.allowReadOnly", { folder: folderName(adding) })}
          body={t("agent.allowReadOnlyBody")}
          confirmLabel={t("agent.allow")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => allow(adding)}
          onCancel={() => setAdding(null)}
        />
      ) : null}
      {removing !== null ? (
        <ConfirmDialog
          title={t("agent.remove")}
          body={t("agent.removeConfirm", { folder: removing.label })}
          confirmLabel={t("agent.remove")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => remove(removing)}
          onCancel={() => setRemoving(null)}
        />
      ) : null}
    </section>
  );
}

export default AgentView;
