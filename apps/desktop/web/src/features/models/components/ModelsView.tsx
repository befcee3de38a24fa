// The model library: every catalogue and installed model matched against
// this machine, downloads with their progress, re-checks and deletion, the
// machine's recommendations and, while a model runs, the runtime's figures.
//
// Refreshes overlap (a download that ends starts one while another may be
// under way), so each is numbered and an answer older than the newest one
// already applied is dropped: a slow, stale answer never replaces a fresh one.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  cancelDownload,
  deleteModel,
  discardPartialDownload,
  downloadModel,
  getHardwareReport,
  getModelRecommendations,
  getPartialDownload,
  getRuntimeDiagnostics,
  getRuntimeStatus,
  listModels,
  planModelLoad,
  verifyModel,
} from "../api";
import { EVENTS, IpcError, errorText, type Translate } from "../../../bridge/ipc";
import { useCommandAction, type ActionOutcome } from "../../../bridge/useCommandAction";
import { formatBytes, formatNumber } from "../../../format";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { EmptyState } from "../../../kit/EmptyState";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import { RuntimeStatusBadge } from "../../../kit/RuntimeStatusBadge";
import type { LoadPlanPreview, PartialDownload, RuntimeDiagnostics, VerifyOutcome } from "../types";
import type {
  DownloadEvent,
  HardwareReport,
  ModelListEntry,
  ModelRecommendation,
  RuntimeStatus,
} from "../../../common/types";
import { ImportGgufCard } from "./ImportGgufCard";
import { ModelCard, type ModelCardActions } from "./ModelCard";
import { useHostEvent } from "../../../bridge/useHostEvent";
import { RecommendationCard } from "../../../common/recommendation/RecommendationCard";
import { RuntimeCheckNotice } from "../../../common/runtime/RuntimeCheckNotice";
import { RUNTIME_BUSY_KEY, useRuntimeFlow } from "../../../common/runtime/useRuntimeFlow";

type Confirmation = { kind: "download" | "delete" | "discard"; entry: ModelListEntry };

export interface ModelsViewProps {
  locale: string;
  runtimeStatus: RuntimeStatus | null;
  onRuntimeStatus: (status: RuntimeStatus) => void;
}

function without<V>(map: Record<string, V>, id: string): Record<string, V> {
  if (!(id in map)) return map;
  const rest = { ...map };
  delete rest[id];
  return rest;
}

// The list fails with io only when the models folder cannot be made or read;
// the backend's text names the folder and the cause, and the view shows it.
class FolderUnavailable extends Error {}

function markFolderProblem(failure: unknown): never {
  if (failure instanceof IpcError && failure.code === "io") throw new FolderUnavailable(failure.message);
  throw failure;
}

function listFailureText(failure: unknown, t: Translate): string {
  return failure instanceof FolderUnavailable
    ? t("models.folderUnavailable", { detail: failure.message })
    : errorText(failure, t);
}

export default function ModelsView({ locale, runtimeStatus, onRuntimeStatus }: ModelsViewProps) {
  const { t } = useTranslation();
  const [models, setModels] = useState<ModelListEntry[] | null>(null);
  const [recommendations, setRecommendations] = useState<ModelRecommendation[]>([]);
  const [diagnostics, setDiagnostics] = useState<RuntimeDiagnostics | null>(null);
  const [hardware, setHardware] = useState<HardwareReport | null>(null);
  const [downloads, setDownloads] = useState<Record<string, DownloadEvent>>({});
  const [previews, setPreviews] = useState<Record<string, LoadPlanPreview>>({});
  const [verifies, setVerifies] = useState<Record<string, VerifyOutcome>>({});
  const [partials, setPartials] = useState<Record<string, PartialDownload>>({});
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  // The list's failure and each card action's share the view's notice; the
  // model a card action works on is the busy key.
  const action = useCommandAction({ describe: listFailureText });
  const [importing, setImporting] = useState(false);
  // The model whose Load was pressed, with the list shown when that load
  // settled.
  const actedOn = useRef<{ id: string; settledWith?: ModelListEntry[] | null } | null>(null);
  const issued = useRef(0);
  const appliedLists = useRef(0);
  const appliedPartials = useRef(0);

  const refresh = useCallback(async () => {
    const number = ++issued.current;
    try {
      const [list, diag, recs, report] = await Promise.all([
        listModels().catch(markFolderProblem),
        getRuntimeDiagnostics(),
        getModelRecommendations(),
        getHardwareReport(),
      ]);
      if (number < appliedLists.current) return;
      appliedLists.current = number;
      setModels(list);
      setDiagnostics(diag);
      setRecommendations(recs);
      setHardware(report);
      action.clearError();
      const wanted = list.filter((entry) => !entry.installed && entry.downloadable);
      const answers = await Promise.all(
        wanted.map(async (entry) => [entry.id, await getPartialDownload(entry.id)] as const),
      );
      if (number < appliedPartials.current) return;
      appliedPartials.current = number;
      const found: Record<string, PartialDownload> = {};
      for (const [id, partial] of answers) if (partial !== null) found[id] = partial;
      setPartials(found);
    } catch (failure) {
      if (number < appliedLists.current) return;
      action.fail(failure);
    }
  }, [action.clearError, action.fail]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const flow = useRuntimeFlow({ locale, onStatus: onRuntimeStatus, refresh: () => void refresh() });
  // The view's actions and the runtime's share one rule: one at a time.
  const anyBusy = action.busyKey !== null || flow.busyKey !== null || importing;
  const shownError = flow.error ?? action.error;
  const readStatus = () => {
    getRuntimeStatus().then(onRuntimeStatus, () => undefined);
    void refresh();
  };

  useHostEvent(EVENTS.download, (payload) => {
    setDownloads((known) => ({ ...known, [payload.model_id]: payload }));
    if (payload.state === "done" || payload.state === "failed") void refresh();
  });

  // Every action runs here: one at a time, its failure in the view's notice.
  const withBusy = async <T,>(key: string, task: () => Promise<T>): Promise<ActionOutcome<T>> => {
    const outcome = await action.run(task, key);
    if (outcome.ok) flow.clearError();
    return outcome;
  };

  const actions: ModelCardActions = {
    download: (entry) => setConfirmation({ kind: "download", entry }),
    resume: (entry) => void withBusy(entry.id, () => downloadModel(entry.id, false)),
    startOver: (entry) =>
      void withBusy(entry.id, () => downloadModel(entry.id, true)).then(() =>
        setPartials((known) => without(known, entry.id)),
      ),
    discard: (entry) => setConfirmation({ kind: "discard", entry }),
    // Never behind the busy key: a running download must stay stoppable.
    cancel: (entry) => void cancelDownload(entry.id).catch(() => undefined),
    verify: (entry) =>
      void withBusy(entry.id, async () => {
        const outcome = await verifyModel(entry.id);
        setVerifies((known) => ({ ...known, [entry.id]: outcome }));
        await refresh();
      }),
    remove: (entry) => setConfirmation({ kind: "delete", entry }),
    preview: (entry) =>
      void withBusy(entry.id, async () => {
        const preview = await planModelLoad(entry.id);
        setPreviews((known) => ({ ...known, [entry.id]: preview }));
      }),
    load: (entry) => {
      actedOn.current = { id: entry.id };
      void flow.load(entry);
    },
  };

  // A load takes its button away; focus then stays on the model's card (its
  // first usable control) rather than falling to the top of the page. The
  // list read once the load has settled is the last one that changes the
  // card for it: after that, focus stays wherever the user has put it since.
  useEffect(() => {
    const acted = actedOn.current;
    if (acted === null) return;
    if (flow.busyKey === null && acted.settledWith === undefined) acted.settledWith = models;
    const held = document.activeElement;
    if (held === null || held === document.body) {
      const cardControl = document.querySelector<HTMLElement>(
        `[data-testid="model-card-${CSS.escape(acted.id)}"] button:not(:disabled)`,
      );
      (cardControl ?? document.getElementById("models-title"))?.focus();
    }
    if (acted.settledWith !== undefined && acted.settledWith !== models) actedOn.current = null;
  }, [models, flow.busyKey]);

  const confirm = async () => {
    if (!confirmation) return;
    const { kind, entry } = confirmation;
    setConfirmation(null);
    if (kind === "download") {
      await withBusy(entry.id, () => downloadModel(entry.id, false));
    } else if (kind === "discard") {
      const outcome = await withBusy(entry.id, () => discardPartialDownload(entry.id));
      if (outcome.ok) setPartials((known) => without(known, entry.id));
    } else {
      await withBusy(entry.id, async () => {
        await deleteModel(entry.id);
        onRuntimeStatus(await getRuntimeStatus());
        await refresh();
      });
    }
  };

  const addedOwn = useCallback(async () => {
    flow.clearError();
    await refresh();
  }, [flow.clearError, refresh]);

  // Installed models first, each group in the catalogue's order.
  const shownModels = useMemo(
    () => (models === null ? [] : [...models.filter((m) => m.installed), ...models.filter((m) => !m.installed)]),
    [models],
  );

  const status = runtimeStatus;
  const noneInstalled = models !== null && !models.some((entry) => entry.installed);

  return (
    <section className="view models" aria-labelledby="models-title">
      <header className="view__header models__header">
        <div>
          <h1 id="models-title" className="view__title" tabIndex={-1}>
            {t("models.title")}
          </h1>
          <p className="view__subtitle">{t("models.subtitle")}</p>
        </div>
        <div className="button-row models__runtime">
          <RuntimeStatusBadge
            status={status}
            modelName={
              status?.state === "ready" || status?.state === "loading"
                ? (models?.find((m) => m.id === status.model_id)?.name ?? null)
                : null
            }
          />
          {status?.state === "ready" ? (
            <>
              <Button small disabled={anyBusy} onClick={() => void flow.restart()}>
                {t("runtime.restart")}
              </Button>
              <Button small variant="danger" disabled={anyBusy} onClick={() => void flow.stop()}>
                {t("runtime.stop")}
              </Button>
            </>
          ) : null}
        </div>
      </header>
      <div className="view__body models__body">
        {shownError ? <Notice tone="danger">{shownError}</Notice> : null}
        <RuntimeCheckNotice
          status={status}
          onRetry={() => void flow.restart()}
          retrying={flow.busyKey === RUNTIME_BUSY_KEY}
          onChanged={readStatus}
        />
        {status?.state === "loading" || status?.state === "dormant" ? (
          <div className="button-row">
            {/* Never disabled: a load under way must stay stoppable. */}
            <Button variant="danger" onClick={() => void flow.stop()}>
              {t("runtime.stop")}
            </Button>
          </div>
        ) : null}
        <Notice>{t("models.catalogNotice")}</Notice>
        {noneInstalled ? <EmptyState title={t("models.noneInstalledTitle")} body={t("models.noneInstalledBody")} /> : null}
        {status?.state === "ready" && diagnostics ? (
          <section className="card card--muted" aria-labelledby="runtime-diagnostics-title">
            <h2 id="runtime-diagnostics-title" className="card__title">
              {t("runtime.diagnostics")}
            </h2>
            <KeyValueList
              rows={[
                [t("runtime.backend"), diagnostics.backend_version ?? "—", true],
                [t("runtime.accelerator"), status.accelerator, true],
                [t("runtime.context"), `${formatNumber(diagnostics.context_length, locale)} tokens`],
                [t("runtime.gpuLayers"), formatNumber(diagnostics.gpu_layers, locale)],
                [t("runtime.threads"), `${formatNumber(status.threads, locale)} — ${t(`runtime.threadsBasis.${status.threads_basis}`)}`],
                [t("runtime.memory"), formatBytes(diagnostics.resident_bytes, locale)],
                ["KV cache", formatBytes(diagnostics.kv_cache_bytes, locale)],
                [t("runtime.loadTime"), `${formatNumber(status.load_ms, locale)} ms`],
                [t("runtime.port"), `127.0.0.1:${status.port}`, true],
                [t("runtime.pid"), String(status.pid), true],
              ]}
            />
            {diagnostics.plan_notes.map((note) => (
              <p key={note} className="card__hint">
                {t(note)}
              </p>
            ))}
            <p className="card__hint">{t("runtime.privacyNote")}</p>
          </section>
        ) : null}
        <ImportGgufCard
          locale={locale}
          disabled={action.busyKey !== null || flow.busyKey !== null}
          onAdded={addedOwn}
          onBusyChange={setImporting}
        />
        {recommendations.length > 0 ? (
          <RecommendationCard recommendations={recommendations} muted />
        ) : null}
        {models === null ? <p className="card__hint">{t("common.loading")}</p> : null}
        <div className="model-grid">
          {shownModels.map((entry) => (
            <ModelCard
              key={entry.id}
              entry={entry}
              locale={locale}
              busy={anyBusy}
              loading={flow.busyKey === entry.id}
              event={downloads[entry.id]}
              partial={partials[entry.id]}
              verify={verifies[entry.id]}
              preview={previews[entry.id]}
              hardware={hardware}
              actions={actions}
            />
          ))}
        </div>
        <p className="card__hint">{t("models.speedNote")}</p>
      </div>
      {confirmation ? (
        <ConfirmationDialog
          confirmation={confirmation}
          locale={locale}
          onConfirm={() => void confirm()}
          onCancel={() => setConfirmation(null)}
        />
      ) : null}
      {flow.dialogs}
    </section>
  );
}

function ConfirmationDialog({
  confirmation,
  locale,
  onConfirm,
  onCancel,
}: {
  confirmation: Confirmation;
  locale: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const { t } = useTranslation();
  const { kind, entry } = confirmation;
  if (kind === "download") {
    const consent =
      entry.file_size_bytes !== null
        ? t("models.downloadConsent", {
            name: entry.name,
            size: formatBytes(entry.file_size_bytes, locale),
            publisher: entry.publisher ?? t("common.unknown"),
          })
        : t("models.downloadConsentNoSize", { name: entry.name });
    const body = entry.license ? `${consent} ${t("models.downloadLicence", { license: entry.license })}` : consent;
    return (
      <ConfirmDialog
        title={entry.name}
        body={body}
        confirmLabel={t("models.downloadConfirm")}
        cancelLabel={t("common.cancel")}
        tone="primary"
        onConfirm={onConfirm}
        onCancel={onCancel}
      />
    );
  }
  return (
    <ConfirmDialog
      title={entry.name}
      body={kind === "delete" ? t("models.deleteConfirm") : t("models.discardPartial")}
      confirmLabel={kind === "delete" ? t("common.delete") : t("common.discard")}
      cancelLabel={t("common.cancel")}
      tone="danger"
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
