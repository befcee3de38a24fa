// The task's result: streamed while it runs, then the whole text with how
// much of the document it covers, to copy or save.
import { useTranslation } from "react-i18next";
import { Button } from "../../../kit/Button";
import { CopyButton } from "../../../kit/CopyButton";
import { Notice } from "../../../kit/Notice";
import { MarkdownMessage } from "../../../markdown/DeferredMarkdown";
import type { DocumentTaskRun } from "../hooks/useDocumentTask";
import { coverageText } from "../texts";

export function ResultCard({ run, onExport }: { run: DocumentTaskRun; onExport: () => void }) {
  const { t } = useTranslation();
  const { result, streamed, coverage } = run;
  return (
    <div className="card">
      <div className="card__header">
        <h2 className="card__title">{t("documents.result")}</h2>
        {result !== "" ? (
          <div className="button-row">
            <CopyButton value={result} label={t("common.copy")} copiedLabel={t("common.copied")} />
            <Button small icon="download" onClick={onExport}>
              {t("common.export")}
            </Button>
          </div>
        ) : null}
      </div>
      {result !== "" || streamed !== "" ? (
        <>
          {coverage !== null ? (
            <Notice tone={coverage.coverage === "partial" ? "warning" : "neutral"}>{coverageText(coverage, t)}</Notice>
          ) : null}
          {run.injection ? <Notice tone="warning">{t("documents.injectionNotice")}</Notice> : null}
          <div className="documents__result" data-testid="documents-result">
            <MarkdownMessage source={result !== "" ? result : streamed} />
          </div>
        </>
      ) : (
        <p className="card__hint">{run.running ? t("documents.running") : t("documents.resultEmpty")}</p>
      )}
    </div>
  );
}
