// The task card: which task, its text when it needs one, the plan for it, and
// Run or Stop with the pass under way.
import { useTranslation } from "react-i18next";
import { Button } from "../../../kit/Button";
import { Notice } from "../../../kit/Notice";
import type { DocumentTaskRun } from "../hooks/useDocumentTask";
import { TASKS, coverageText } from "../texts";

export function TaskCard({ run }: { run: DocumentTaskRun }) {
  const { t } = useTranslation();
  const { task, plan, part } = run;
  const placeholder = task === "ask" ? t("documents.askPlaceholder") : t("documents.translatePlaceholder");
  return (
    <div className="card">
      <div className="segmented" role="group" aria-label={t("documents.task.summarize")}>
        {TASKS.map((value) => (
          <button
            key={value}
            type="button"
            className="segmented__option"
            aria-pressed={task === value}
            onClick={() => run.choose(value)}
          >
            {t(`documents.task.${value}`)}
          </button>
        ))}
      </div>
      {run.needsInput ? (
        <input
          className="input"
          type="text"
          placeholder={placeholder}
          aria-label={placeholder}
          value={run.input}
          onChange={(event) => run.setInput(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && run.canRun) {
              event.preventDefault();
              void run.run();
            }
          }}
        />
      ) : null}
      {plan !== null && run.result === "" ? (
        <p className="card__hint" data-testid="documents-plan">
          {coverageText(plan.coverage, t)}
          {plan.passes > 1 ? ` · ${t("documents.pass", { index: plan.passes, total: plan.passes })}` : null}
        </p>
      ) : null}
      {plan?.coverage.coverage === "partial" ? <Notice tone="warning">{t("documents.coverageWarning")}</Notice> : null}
      <div className="button-row documents__run">
        {run.running ? (
          <Button variant="danger" icon="stop" onClick={run.stop}>
            {t("documents.stop")}
          </Button>
        ) : (
          <Button variant="primary" icon="sparkle" disabled={!run.canRun} onClick={() => void run.run()}>
            {t("documents.run")}
          </Button>
        )}
        <span className="documents__part" aria-live="polite">
          {run.running && part !== null ? t("documents.pass", part) : null}
        </span>
      </div>
    </div>
  );
}
