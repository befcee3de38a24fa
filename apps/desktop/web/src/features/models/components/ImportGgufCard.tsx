// Adding a GGUF file from this computer: the header is read and shown first,
// and the file is copied only when nothing stands against it. The hub link
// panel sits inside this card.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { cancelImport, importGgufModel, inspectGgufFile } from "../api";
import { FILE_FILTERS, pickFile } from "../../../bridge/dialogs";
import { EVENTS, errorText, normaliseRejection, type Translate } from "../../../bridge/ipc";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { formatBytes } from "../../../format";
import { Button } from "../../../kit/Button";
import { Notice } from "../../../kit/Notice";
import type { GgufInspection, ImportProgress } from "../types";
import { FileFacts, ProblemList } from "./FileFacts";
import { ModelLinkPanel } from "./ModelLinkPanel";
import type { PanelProps } from "../types";
import { problemText } from "../texts";
import { useHostEvent } from "../../../bridge/useHostEvent";

// A chosen file whose name does not end in .gguf: refused before the backend
// is asked.
class NotAGguf extends Error {}

function importFailureText(failure: unknown, t: Translate): string {
  return failure instanceof NotAGguf ? t("models.notAGguf") : errorText(failure, t);
}

// A copy the user stopped ends with a failure whose words say so.
function wasCancelled(failure: unknown, t: Translate): boolean {
  const { message } = normaliseRejection(failure);
  const said = message !== "" ? message : errorText(failure, t);
  return said.toLowerCase().includes("cancelled");
}

export function ImportGgufCard({ locale, disabled, onAdded, onBusyChange }: PanelProps) {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  const [inspection, setInspection] = useState<GgufInspection | null>(null);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const action = useCommandAction({ describe: importFailureText });
  const working = action.pending;
  const { error } = action;
  const [linkBusy, setLinkBusy] = useState(false);
  const cardBusy = working || linkBusy;
  useEffect(() => onBusyChange?.(cardBusy), [cardBusy, onBusyChange]);

  useHostEvent(EVENTS.import, setProgress);

  const choose = async () => {
    const chosen = await pickFile({ title: t("models.importDialogTitle"), filters: [FILE_FILTERS.gguf] }).catch(
      () => null,
    );
    if (chosen === null) return;
    setStatus(null);
    setInspection(null);
    setPath(null);
    if (!chosen.toLowerCase().endsWith(".gguf")) {
      action.fail(new NotAGguf());
      return;
    }
    const outcome = await action.run(() => inspectGgufFile(chosen));
    if (outcome.ok) {
      setInspection(outcome.value);
      setPath(chosen);
    }
  };

  const add = async () => {
    if (path === null || inspection === null) return;
    setProgress({ copied_bytes: 0, total_bytes: inspection.file_size_bytes });
    await action.run(async () => {
      try {
        const installed = await importGgufModel(path);
        setStatus(t("models.ownAdded", { name: installed.descriptor.name }));
        setInspection(null);
        setPath(null);
        await onAdded();
      } catch (failure) {
        if (!wasCancelled(failure, t)) throw failure;
        setStatus(t("models.ownCancelled"));
      }
    });
    setProgress(null);
  };

  const copying = progress !== null && working;
  const copyText = progress
    ? t("models.ownCopying", {
        copied: formatBytes(progress.copied_bytes, locale),
        total: formatBytes(progress.total_bytes, locale),
      })
    : "";

  return (
    <section className="card card--muted import-card" aria-labelledby="import-card-title">
      <h2 id="import-card-title" className="card__title">
        {t("models.ownTitle")}
      </h2>
      <p className="card__hint">{t("models.ownBody")}</p>
      <p className="card__hint">
        <strong>{t("models.ownTrust")}</strong> {t("models.importedNotice")}
      </p>
      <h3 className="card__subtitle">{t("models.ownFromFile")}</h3>
      <div className="row">
        <Button variant="primary" icon="folder" disabled={disabled || working} onClick={() => void choose()}>
          {t("models.chooseGguf")}
        </Button>
      </div>
      {inspection ? (
        <>
          <FileFacts facts={inspection} locale={locale} />
          {inspection.problems.length > 0 ? (
            <ProblemList text={t("models.ownCannot")} problems={inspection.problems.map((p) => problemText(p, t, locale))} />
          ) : copying ? (
            <div className="row progress-row">
              <span>{copyText}</span>
              <progress max={progress.total_bytes || 1} value={progress.copied_bytes} aria-label={copyText} />
              <Button variant="danger" small onClick={() => void cancelImport().catch(() => undefined)}>
                {t("models.ownCancel")}
              </Button>
            </div>
          ) : (
            <div className="row">
              <Button variant="primary" disabled={disabled || working} onClick={() => void add()}>
                {t("models.ownAdd")}
              </Button>
            </div>
          )}
        </>
      ) : null}
      <ModelLinkPanel locale={locale} disabled={disabled} onAdded={onAdded} onBusyChange={setLinkBusy} />
      <p className="status-line" role="status" aria-live="polite">
        {status ?? ""}
      </p>
      {error ? <Notice tone="danger">{error}</Notice> : null}
    </section>
  );
}
