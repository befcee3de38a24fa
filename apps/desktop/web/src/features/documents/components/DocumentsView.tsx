// The documents section: files opened into the backend's library, one of
// three tasks run on the chosen one with the loaded model, and its result as
// it streams in through documents://task.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  cancelDocumentTask,
  closeDocument,
  listDocuments,
  openDocument,
  planDocumentTask,
  runDocumentTask,
  saveTextFile,
} from "../api";
import { FILE_FILTERS, pickFile, pickSavePath } from "../../../bridge/dialogs";
import { EVENTS, IpcError, documentTaskErrorText, errorText, type Translate } from "../../../bridge/ipc";
import { useHostEvent } from "../../../bridge/useHostEvent";
import { formatBytes, formatDateTime, formatNumber } from "../../../format";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { CopyButton } from "../../../kit/CopyButton";
import { EmptyState } from "../../../kit/EmptyState";
import { Icon } from "../../../kit/Icon";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import { MarkdownMessage } from "../../../markdown/MarkdownMessage";
import { modelAvailable, type RuntimeStatus } from "../../../common/types";
import type { DocumentEvent, DocumentSummary, DocumentTask, DocumentTaskPlan, TaskCoverage } from "../types";

export const TASKS: readonly DocumentTask[] = ["summarize", "ask", "translate"];

export function coverageText(coverage: TaskCoverage, t: Translate): string {
  switch (coverage.coverage) {
    case "complete":
      return t("documents.coverage.complete");
    case "multi_pass":
      return t("documents.coverage.multi_pass", { chunks: coverage.chunks });
    case "partial":
      return t("documents.coverage.partial", {
        percent: Math.round(coverage.fraction * 100),
        used: coverage.chunks_used,
        total: coverage.chunks_total,
      });
  }
}

// The document's name less its last extension, then the task: report.pdf
// and summarize give report-summarize.md.
export function exportName(name: string, task: DocumentTask): string {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${stem}-${task}.md`;
}

export function DocumentsView({
  locale,
  runtimeStatus,
  onOpenModels,
}: {
  locale: string;
  runtimeStatus: RuntimeStatus | null;
  onOpenModels: () => void;
}) {
  const { t } = useTranslation();
  const [documents, setDocuments] = useState<DocumentSummary[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [task, setTask] = useState<DocumentTask>("summarize");
  const [input, setInput] = useState("");
  const [plan, setPlan] = useState<DocumentTaskPlan | null>(null);
  const [result, setResult] = useState("");
  const [streamed, setStreamed] = useState("");
  const [part, setPart] = useState<{ index: number; total: number } | null>(null);
  const [runId, setRunId] = useState<string | null>(null);
  const [finishedCoverage, setFinishedCoverage] = useState<TaskCoverage | null>(null);
  const [injection, setInjection] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [closing, setClosing] = useState<DocumentSummary | null>(null);
  const [starting, setStarting] = useState(false);

  const fail = useCallback((reason: unknown) => setError(errorText(reason, t)), [t]);

  // The run followed, read by event handlers between renders.
  const runRef = useRef<string | null>(null);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  // While a start awaits its answer, the events of a run not yet known are
  // kept: the task thread runs before the answer comes, and a run that ends
  // (or fails) that early must still end here.
  const earlyEvents = useRef<DocumentEvent[] | null>(null);

  const state = runtimeStatus?.state;
  const available = modelAvailable(runtimeStatus);
  const needsInput = task === "ask" || task === "translate";
  const canRun = available && !starting && runId === null && (!needsInput || input.trim() !== "");
  const current = documents.find((d) => d.id === selected) ?? null;

  const endRun = () => {
    runRef.current = null;
    setRunId(null);
    setStreamed("");
    setPart(null);
  };

  const apply = (event: DocumentEvent) => {
    switch (event.kind) {
      case "started":
        setStreamed("");
        setResult("");
        break;
      case "pass":
        setPart({ index: event.index, total: event.total });
        break;
      case "token":
        setStreamed((text) => text + event.text);
        break;
      case "finished":
        endRun();
        setResult(event.text);
        setFinishedCoverage(event.coverage);
        setInjection(event.fence_was_escaped || event.looks_like_injection);
        break;
      case "cancelled":
        endRun();
        setResult(event.text);
        break;
      case "failed":
        endRun();
        setError(documentTaskErrorText(event.code, t));
        break;
    }
  };
  useHostEvent(EVENTS.document, (event) => {
    if (runRef.current !== null && event.run_id === runRef.current) apply(event);
    else if (earlyEvents.current !== null) earlyEvents.current.push(event);
  });

  useEffect(() => {
    let gone = false;
    listDocuments().then(
      (list) => {
        if (gone) return;
        setDocuments(list);
        setError(null);
      },
      (reason: unknown) => {
        if (!gone) fail(reason);
      },
    );
    return () => {
      gone = true;
    };
  }, [fail]);

  // The plan line follows the selection, the task and the runtime; an
  // answer for an earlier combination is dropped.
  const planFor = useRef("");
  useEffect(() => {
    setPlan(null);
    const key = `${selected}\n${task}\n${state}`;
    planFor.current = key;
    if (selected === null || state !== "ready") return;
    planDocumentTask(selected, task).then(
      (answer) => {
        if (planFor.current === key) setPlan(answer);
      },
      () => undefined,
    );
  }, [selected, task, state]);

  const clearResult = () => {
    setResult("");
    setFinishedCoverage(null);
    setInjection(false);
  };

  const select = (id: string) => {
    setSelected(id);
    clearResult();
  };

  const open = async () => {
    try {
      const path = await pickFile({ title: t("documents.openDialogTitle"), filters: [FILE_FILTERS.document] });
      if (path === null) return;
      const summary = await openDocument(path);
      setDocuments((list) => [summary, ...list.filter((d) => d.id !== summary.id)]);
      setSelected(summary.id);
      clearResult();
      setError(null);
      setInfo(null);
    } catch (reason) {
      fail(reason);
    }
  };

  const close = (document: DocumentSummary) => {
    setClosing(null);
    closeDocument(document.id).then(() => {
      setDocuments((list) => list.filter((d) => d.id !== document.id));
      if (selectedRef.current === document.id) {
        setSelected(null);
        clearResult();
      }
    }, fail);
  };

  const run = async () => {
    if (current === null || runRef.current !== null || starting || !canRun) return;
    setStarting(true);
    setStreamed("");
    clearResult();
    earlyEvents.current = [];
    try {
      const started = await runDocumentTask(current.id, task, needsInput ? input.trim() : "");
      const early = earlyEvents.current ?? [];
      earlyEvents.current = null;
      runRef.current = started.run_id;
      setRunId(started.run_id);
      setPlan(started.plan);
      setPart({ index: 1, total: started.plan.passes });
      setError(null);
      for (const event of early) {
        if (runRef.current !== started.run_id) break;
        if (event.run_id === started.run_id) apply(event);
      }
    } catch (reason) {
      earlyEvents.current = null;
      fail(reason);
    } finally {
      setStarting(false);
    }
  };

  const stop = () => {
    const id = runRef.current;
    if (id === null) return;
    cancelDocumentTask(id).catch((reason: unknown) => {
      // The run had already ended and its last event was missed: nothing is
      // left to wait for.
      if (reason instanceof IpcError && reason.code === "not_found" && runRef.current === id) {
        endRun();
        return;
      }
      fail(reason);
    });
  };

  const exportResult = async () => {
    if (current === null || result === "") return;
    try {
      const path = await pickSavePath({
        title: t("documents.exportDialogTitle"),
        defaultPath: exportName(current.name, task),
        filters: [FILE_FILTERS.markdown],
      });
      if (path === null) return;
      const written = await saveTextFile(path, result);
      setInfo(t("chat.exportSaved", { path: written }));
    } catch (reason) {
      fail(reason);
    }
  };

  const shownCoverage = finishedCoverage ?? plan?.coverage ?? null;
  const formatName = (document: DocumentSummary) => t(`documents.format.${document.format}`);

  const openButton = (
    <Button variant="primary" icon="plus" onClick={() => void open()}>
      {t("documents.openAction")}
    </Button>
  );

  return (
    <section className="view">
      <header className="view__header view__header--actions">
        <div>
          <h1 className="view__title">{t("documents.title")}</h1>
          <p className="view__subtitle">{t("documents.subtitle")}</p>
        </div>
        {openButton}
      </header>
      <div className="view__body">
        {starting ? <Notice>{t("runtime.loading")}</Notice> : null}
        {error !== null ? <Notice tone="danger">{error}</Notice> : null}
        {info !== null ? <Notice>{info}</Notice> : null}
        {!available ? (
          <Notice tone="warning">
            {t("documents.needsModelBody")}{" "}
            <button type="button" className="link-button" onClick={onOpenModels}>
              {t("nav.models")}
            </button>
          </Notice>
        ) : null}
        {documents.length === 0 ? (
          <EmptyState title={t("documents.emptyTitle")} body={t("documents.emptyBody")} action={openButton} />
        ) : (
          <div className="documents">
            <nav className="documents__list" aria-label={t("documents.title")}>
              <ul>
                {documents.map((document) => (
                  <li key={document.id} className="documents__entry">
                    <button
                      type="button"
                      className="documents__pick"
                      aria-current={document.id === selected ? "true" : undefined}
                      onClick={() => select(document.id)}
                    >
                      <Icon name="document" size={14} />
                      <span className="documents__pick-text">
                        <span className="documents__name">{document.name}</span>
                        <span className="documents__meta">
                          {formatName(document)} · {formatBytes(document.size_bytes, locale)}
                        </span>
                      </span>
                    </button>
                    <Button
                      variant="ghost"
                      small
                      icon="close"
                      aria-label={t("documents.closeAction")}
                      title={t("documents.closeAction")}
                      onClick={() => setClosing(document)}
                    />
                  </li>
                ))}
              </ul>
            </nav>
            {current === null ? (
              <EmptyState title={t("documents.noSelectionTitle")} body={t("documents.noSelectionBody")} />
            ) : (
              <div className="documents__detail">
                <div className="card">
                  <div className="card__header">
                    <h2 className="card__title documents__title">{current.name}</h2>
                    <Badge tone={current.state.kind === "ready" ? "positive" : "warning"}>
                      {t(`documents.state.${current.state.kind}`)}
                    </Badge>
                  </div>
                  <KeyValueList
                    rows={[
                      [t("documents.field.format"), formatName(current)],
                      [t("documents.field.size"), formatBytes(current.size_bytes, locale)],
                      [t("documents.field.characters"), formatNumber(current.characters, locale)],
                      [t("documents.field.words"), formatNumber(current.words, locale)],
                      [
                        t("documents.field.tokens"),
                        `${formatNumber(current.estimated_tokens, locale)} (${t("common.estimate")})`,
                      ],
                    ]}
                  />
                  <p className="card__hint">{t("documents.tokenEstimateNote")}</p>
                  {current.state.kind === "truncated" ? (
                    <Notice tone="warning">{t("documents.truncatedNotice")}</Notice>
                  ) : null}
                  <p className="card__hint">{t("documents.untrustedNote")}</p>
                </div>

                <div className="card">
                  <div className="segmented" role="group" aria-label={t("documents.task.summarize")}>
                    {TASKS.map((value) => (
                      <button
                        key={value}
                        type="button"
                        className="segmented__option"
                        aria-pressed={task === value}
                        onClick={() => {
                          setTask(value);
                          setInput("");
                        }}
                      >
                        {t(`documents.task.${value}`)}
                      </button>
                    ))}
                  </div>
                  {needsInput ? (
                    <input
                      className="input"
                      type="text"
                      placeholder={task === "ask" ? t("documents.askPlaceholder") : t("documents.translatePlaceholder")}
                      aria-label={task === "ask" ? t("documents.askPlaceholder") : t("documents.translatePlaceholder")}
                      value={input}
                      onChange={(event) => setInput(event.target.value)}
                      onKeyDown={(event) => {
                        if (event.key === "Enter" && canRun) {
                          event.preventDefault();
                          void run();
                        }
                      }}
                    />
                  ) : null}
                  {plan !== null && result === "" ? (
                    <p className="card__hint" data-testid="documents-plan">
                      {coverageText(plan.coverage, t)}
                      {plan.passes > 1
                        ? ` · ${t("documents.pass", { index: plan.passes, total: plan.passes })}`
                        : null}
                    </p>
                  ) : null}
                  {plan?.coverage.coverage === "partial" ? (
                    <Notice tone="warning">{t("documents.coverageWarning")}</Notice>
                  ) : null}
                  <div className="button-row documents__run">
                    {runId !== null ? (
                      <Button variant="danger" icon="stop" onClick={stop}>
                        {t("documents.stop")}
                      </Button>
                    ) : (
                      <Button variant="primary" icon="sparkle" disabled={!canRun} onClick={() => void run()}>
                        {t("documents.run")}
                      </Button>
                    )}
                    <span className="documents__part" aria-live="polite">
                      {runId !== null && part !== null ? t("documents.pass", part) : null}
                    </span>
                  </div>
                </div>

                <div className="card">
                  <div className="card__header">
                    <h2 className="card__title">{t("documents.result")}</h2>
                    {result !== "" ? (
                      <div className="button-row">
                        <CopyButton value={result} label={t("common.copy")} copiedLabel={t("common.copied")} />
                        <Button small icon="download" onClick={() => void exportResult()}>
                          {t("common.export")}
                        </Button>
                      </div>
                    ) : null}
                  </div>
                  {result !== "" || streamed !== "" ? (
                    <>
                      {shownCoverage !== null ? (
                        <Notice tone={shownCoverage.coverage === "partial" ? "warning" : "neutral"}>
                          {coverageText(shownCoverage, t)}
                        </Notice>
                      ) : null}
                      {injection ? <Notice tone="warning">{t("documents.injectionNotice")}</Notice> : null}
                      <div className="documents__result" data-testid="documents-result">
                        <MarkdownMessage source={result !== "" ? result : streamed} />
                      </div>
                    </>
                  ) : (
                    <p className="card__hint">{runId !== null ? t("documents.running") : t("documents.resultEmpty")}</p>
                  )}
                </div>

                <p className="card__hint">
                  {t("documents.state.ready")} · {formatDateTime(current.opened_at, locale)}
                </p>
              </div>
            )}
          </div>
        )}
      </div>
      {closing !== null ? (
        <ConfirmDialog
          title={closing.name}
          body={t("documents.closeConfirm", { name: closing.name })}
          confirmLabel={t("documents.closeAction")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => close(closing)}
          onCancel={() => setClosing(null)}
        />
      ) : null}
    </section>
  );
}

export default DocumentsView;
