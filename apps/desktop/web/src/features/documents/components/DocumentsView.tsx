// The documents section: files opened into the backend's library, one of
// three tasks run on the chosen one with the loaded model, and its result as
// it streams in through documents://task.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { saveTextFile } from "../api";
import { FILE_FILTERS, pickSavePath } from "../../../bridge/dialogs";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { formatDateTime } from "../../../format";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { EmptyState } from "../../../kit/EmptyState";
import { Notice } from "../../../kit/Notice";
import { modelAvailable, type RuntimeStatus } from "../../../common/types";
import { useDocumentLibrary } from "../hooks/useDocumentLibrary";
import { useDocumentTask } from "../hooks/useDocumentTask";
import { exportName } from "../texts";
import { DocumentFacts } from "./DocumentFacts";
import { DocumentList } from "./DocumentList";
import { ResultCard } from "./ResultCard";
import { TaskCard } from "./TaskCard";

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
  // One failure and one piece of news for the whole section.
  const notice = useCommandAction();
  const [info, setInfo] = useState<string | null>(null);
  const { fail, clearError, error } = notice;

  const available = modelAvailable(runtimeStatus);
  const library = useDocumentLibrary(
    {
      fail,
      listed: clearError,
      opened: () => {
        clearError();
        setInfo(null);
      },
    },
    () => documentTask.clearResult(),
  );
  const documentTask = useDocumentTask({
    document: library.current,
    runtimeState: runtimeStatus?.state,
    available,
    notices: { fail, failWith: notice.failWith, started: clearError },
  });
  const current = library.current;

  const exportResult = async () => {
    if (current === null || documentTask.result === "") return;
    try {
      const path = await pickSavePath({
        title: t("documents.exportDialogTitle"),
        defaultPath: exportName(current.name, documentTask.task),
        filters: [FILE_FILTERS.markdown],
      });
      if (path === null) return;
      const written = await saveTextFile(path, documentTask.result);
      setInfo(t("chat.exportSaved", { path: written }));
    } catch (reason) {
      fail(reason);
    }
  };

  const openButton = (
    <Button variant="primary" icon="plus" onClick={() => void library.open()}>
      {t("documents.openAction")}
    </Button>
  );
  const closing = library.closing;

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
        {documentTask.starting ? <Notice>{t("runtime.loading")}</Notice> : null}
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
        {library.documents.length === 0 ? (
          <EmptyState title={t("documents.emptyTitle")} body={t("documents.emptyBody")} action={openButton} />
        ) : (
          <div className="documents">
            <DocumentList library={library} locale={locale} />
            {current === null ? (
              <EmptyState title={t("documents.noSelectionTitle")} body={t("documents.noSelectionBody")} />
            ) : (
              <div className="documents__detail">
                <DocumentFacts document={current} locale={locale} />
                <TaskCard run={documentTask} />
                <ResultCard run={documentTask} onExport={() => void exportResult()} />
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
          onConfirm={() => library.close(closing)}
          onCancel={library.cancelClose}
        />
      ) : null}
    </section>
  );
}

export default DocumentsView;
