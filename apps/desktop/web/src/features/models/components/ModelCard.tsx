// One model of the library as a card: what it is, how it fits this machine,
// its download, and what can be done with it.
import { useTranslation } from "react-i18next";
import type { Translate } from "../../../bridge/ipc";
import { formatBytes, formatNumber } from "../../../format";
import { Badge, type Tone } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { LoadPlanPreview, PartialDownload, VerifyOutcome } from "../types";
import type { DownloadEvent, HardwareReport, ModelListEntry } from "../../../common/types";
import { DownloadFailureNotice } from "./DownloadFailureNotice";

const COMPATIBILITY_TONES: Record<string, Tone> = {
  recommended: "accent",
  compatible: "positive",
  limited: "warning",
  reduced_context: "warning",
  memory_pressure: "warning",
  too_large: "warning",
  unsupported_architecture: "danger",
  unknown: "neutral",
};

const SHOWN_LANGUAGES = 6;

export function isActiveDownload(event: DownloadEvent | undefined): boolean {
  return event !== undefined && (event.state === "queued" || event.state === "downloading" || event.state === "verifying");
}

export interface ModelCardActions {
  download(entry: ModelListEntry): void;
  resume(entry: ModelListEntry): void;
  startOver(entry: ModelListEntry): void;
  discard(entry: ModelListEntry): void;
  cancel(entry: ModelListEntry): void;
  verify(entry: ModelListEntry): void;
  remove(entry: ModelListEntry): void;
  preview(entry: ModelListEntry): void;
  load(entry: ModelListEntry): void;
}

export interface ModelCardProps {
  entry: ModelListEntry;
  locale: string;
  busy: boolean;
  // This card's own load is the action under way.
  loading: boolean;
  event: DownloadEvent | undefined;
  partial: PartialDownload | undefined;
  verify: VerifyOutcome | undefined;
  preview: LoadPlanPreview | undefined;
  hardware: HardwareReport | null;
  actions: ModelCardActions;
}

function noteLine(entry: ModelListEntry, t: Translate): string | null {
  const parts: string[] = [];
  if (entry.memory_class_gb === 4) parts.push(t("models.memoryClassTight"));
  else if (entry.memory_class_gb !== null) parts.push(t("models.memoryClass", { gb: entry.memory_class_gb }));
  const thinking = entry.profile?.thinking;
  if (thinking === "optional") parts.push(t("models.thinkingOptional"));
  else if (thinking === "always") parts.push(t("models.thinkingAlways"));
  return parts.length > 0 ? parts.join(" · ") : null;
}

function Figure({ label, value, note }: { label: string; value: string; note?: string }) {
  return (
    <div className="model-card__figure">
      <span className="model-card__label">{label}</span>
      <span className="model-card__value">{value}</span>
      {note ? <span className="model-card__note">{note}</span> : null}
    </div>
  );
}

function DownloadProgress({
  event,
  locale,
  onCancel,
}: {
  event: DownloadEvent;
  locale: string;
  onCancel: () => void;
}) {
  const { t } = useTranslation();
  const label = event.state === "verifying" ? t("models.verifyingDownload") : t("models.downloading");
  const known = event.state === "downloading" && event.total_bytes !== null && event.total_bytes > 0;
  const ratio = known ? (event.received_bytes / (event.total_bytes as number)) * 100 : null;
  return (
    <div className="download" data-testid="download-progress">
      <div className="download__head">
        <span>{label}</span>
        {ratio !== null ? <span className="download__percent">{Math.floor(ratio)}%</span> : null}
      </div>
      <div
        className="download__bar"
        role="progressbar"
        aria-label={t("models.downloading")}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={ratio !== null ? Math.min(100, Math.floor(ratio)) : undefined}
      >
        <div
          className={ratio !== null ? "download__fill" : "download__fill download__fill--unknown"}
          style={ratio !== null ? { width: `${Math.min(100, ratio)}%` } : undefined}
        />
      </div>
      <div className="download__foot">
        {event.state === "downloading" ? (
          <span className="download__bytes">
            {formatBytes(event.received_bytes, locale)}
            {event.total_bytes !== null ? ` / ${formatBytes(event.total_bytes, locale)}` : ""}
            {" · "}
            {`${formatBytes(event.bytes_per_second, locale)}/s`}
          </span>
        ) : (
          <span />
        )}
        <Button variant="ghost" small onClick={onCancel}>
          {t("models.cancelDownload")}
        </Button>
      </div>
    </div>
  );
}

function PreviewRows({ preview, locale }: { preview: LoadPlanPreview; locale: string }) {
  const { t } = useTranslation();
  return (
    <div className="model-card__preview">
      <KeyValueList
        rows={[
          [t("runtime.context"), `${formatNumber(preview.context_length, locale)} tokens`],
          [t("runtime.gpuLayers"), formatNumber(preview.gpu_layers, locale)],
          [t("runtime.threads"), formatNumber(preview.threads, locale)],
          ["KV cache", formatBytes(preview.kv_cache_bytes, locale)],
          [
            t("settings.hardwareField.memory"),
            `${formatBytes(preview.estimated_total_bytes, locale)} / ${formatBytes(preview.memory_budget_bytes, locale)}`,
          ],
        ]}
      />
      {preview.notes.map((note) => (
        <p key={note} className="card__hint">
          {t(note)}
        </p>
      ))}
    </div>
  );
}

export function ModelCard({ entry, locale, busy, loading, event, partial, verify, preview, hardware, actions }: ModelCardProps) {
  const { t } = useTranslation();
  const active = isActiveDownload(event);
  const unknown = t("common.unknown");
  const notDetermined = t("models.requirements.notDetermined");
  const req = entry.requirements;
  const gpus = req.accelerators.filter((a) => a !== "cpu");
  const note = noteLine(entry, t);
  const languages = entry.languages.slice(0, SHOWN_LANGUAGES);
  const hidden = entry.languages.length - languages.length;
  const verified = entry.profile?.verified_languages ?? [];

  const requirementRows: [string, string][] = [
    [
      t("models.requirements.cpu"),
      req.recommended_cpu_cores !== null
        ? t("models.requirements.cpuValue", { cores: req.recommended_cpu_cores, arch: req.cpu_architectures.join(", ") })
        : notDetermined,
    ],
    [
      t("models.requirements.ram"),
      req.recommended_total_ram_bytes !== null ? formatBytes(req.recommended_total_ram_bytes, locale) : notDetermined,
    ],
    [
      t("models.requirements.modelMemory"),
      req.model_memory.bytes !== null
        ? `${formatBytes(req.model_memory.bytes, locale)} · ${t(`models.estimate.${req.model_memory.source}`)}`
        : notDetermined,
    ],
    [t("models.requirements.gpu"), gpus.length > 0 ? gpus.join(", ") : t("models.requirements.noAccelerator")],
    [
      t("models.requirements.vram"),
      req.vram_for_full_offload_bytes !== null
        ? formatBytes(req.vram_for_full_offload_bytes, locale)
        : t("models.requirements.unifiedMemory"),
    ],
    [t("models.requirements.cpuOnly"), t(`models.cpuOnly.${req.cpu_only}`)],
  ];
  if (hardware) {
    const { hardware: machine, budget } = hardware;
    requirementRows.push(
      [
        t("models.requirements.yourDevice"),
        t("models.requirements.yourDeviceValue", {
          cpu: machine.cpu_brand ?? unknown,
          cores: machine.cpu_cores_physical ?? "?",
          ram: machine.total_memory_bytes !== null ? formatBytes(machine.total_memory_bytes, locale) : unknown,
        }),
      ],
      [t("models.requirements.availableNow"), budget.bytes !== null ? formatBytes(budget.bytes, locale) : unknown],
    );
  }

  const heading = [entry.publisher ?? unknown, entry.parameters].filter(Boolean).join(" · ");
  return (
    <article
      className={entry.fit === "too_large" ? "card model-card model-card--unfit" : "card model-card"}
      aria-labelledby={`model-${entry.id}`}
      data-testid={`model-card-${entry.id}`}
    >
      <header className="model-card__heading">
        <h3 id={`model-${entry.id}`} className="model-card__name">
          {entry.name}
        </h3>
        <span className="model-card__publisher">{heading}</span>
      </header>
      <div className="model-card__badges">
        {entry.loaded ? <Badge tone="accent">{t("models.loadedBadge")}</Badge> : null}
        {entry.tier ? <Badge tone="accent">{t(`models.tier.${entry.tier}`)}</Badge> : null}
        <Badge tone={COMPATIBILITY_TONES[entry.compatibility] ?? "neutral"}>
          {t(`models.compatibility.${entry.compatibility}`)}
        </Badge>
        {entry.installed ? (
          <>
            <Badge tone="positive">{t("models.installed")}</Badge>
            {entry.verified ? (
              <Badge tone="positive">{t("models.verifiedBadge")}</Badge>
            ) : (
              <Badge tone="warning">{t("models.unverifiedBadge")}</Badge>
            )}
          </>
        ) : null}
      </div>
      <div className="model-card__figures">
        <Figure label={t("models.column.size")} value={formatBytes(entry.file_size_bytes, locale)} />
        <Figure
          label={t("models.requiredMemory")}
          value={formatBytes(entry.required_bytes ?? entry.min_memory_bytes, locale)}
          note={t(`models.estimate.${entry.estimate_source}`)}
        />
        <Figure label={t("models.column.context")} value={formatNumber(entry.context_length, locale)} />
        <Figure label={t("models.column.quantization")} value={entry.quantization ?? "—"} note={entry.license ?? unknown} />
      </div>
      <div className="model-card__row">
        <span className="model-card__label">{t("models.languagesChecked")}</span>
        {verified.length > 0 ? (
          <>
            {verified.map((language) => (
              <Badge key={language} tone="positive">
                {language}
              </Badge>
            ))}
            {entry.profile?.verified_with ? <span className="model-card__note">{entry.profile.verified_with}</span> : null}
          </>
        ) : (
          <span className="model-card__note">{t("models.languagesCheckedNone")}</span>
        )}
      </div>
      {entry.profile?.caveat ? <p className="model-card__summary">{t(entry.profile.caveat)}</p> : null}
      {note ? <p className="model-card__note">{note}</p> : null}
      {entry.use_cases.length > 0 ? (
        <div className="model-card__row">
          <span className="model-card__label">{t("models.useCase.label")}</span>
          {entry.use_cases.map((useCase) => (
            <Badge key={useCase}>{t(`models.useCase.${useCase}`)}</Badge>
          ))}
        </div>
      ) : null}
      <div className="model-card__row">
        <span className="model-card__label">{t("models.languagesPublisher")}</span>
        {languages.map((language) => (
          <Badge key={language}>{language}</Badge>
        ))}
        {entry.languages.length === 0 ? (
          <span className="model-card__note">
            {entry.profile?.publisher_language_count
              ? t("models.languagesPublisherCount", { count: entry.profile.publisher_language_count })
              : t("models.languagesUnknown")}
          </span>
        ) : null}
        {hidden > 0 ? <span className="model-card__note">{`+${hidden}`}</span> : null}
      </div>
      {entry.reasons.length > 0 ? <p className="model-card__summary">{t(entry.reasons[0])}</p> : null}
      <details className="model-card__requirements">
        <summary>{t("models.requirements.title")}</summary>
        <KeyValueList rows={requirementRows} />
        {entry.reasons.length > 1 ? (
          <ul className="model-card__reasons">
            {entry.reasons.slice(1).map((reason) => (
              <li key={reason}>{t(reason)}</li>
            ))}
          </ul>
        ) : null}
      </details>
      {entry.blocked_reason ? <Notice tone="warning">{t(entry.blocked_reason)}</Notice> : null}
      {active && event ? <DownloadProgress event={event} locale={locale} onCancel={() => actions.cancel(entry)} /> : null}
      {event?.state === "failed" ? (
        <DownloadFailureNotice
          code={event.code}
          message={event.message}
          button={partial ? t("models.resumeDownload") : t("models.download")}
        />
      ) : null}
      {partial && !active ? (
        <Notice>
          {partial.total_bytes !== null
            ? t("models.resumeAvailable", {
                received: formatBytes(partial.received_bytes, locale),
                total: formatBytes(partial.total_bytes, locale),
              })
            : t("models.resumePartial", { received: formatBytes(partial.received_bytes, locale) })}
        </Notice>
      ) : null}
      {verify ? (
        <Notice tone={verify.result === "mismatch" ? "danger" : "neutral"}>{t(`models.verifyResult.${verify.result}`)}</Notice>
      ) : null}
      {preview ? <PreviewRows preview={preview} locale={locale} /> : null}
      <div className="model-card__actions">
        {!entry.installed && entry.downloadable && !active ? (
          partial ? (
            <>
              <Button variant="primary" icon="download" disabled={busy} onClick={() => actions.resume(entry)}>
                {t("models.resumeDownload")}
              </Button>
              <Button variant="ghost" disabled={busy} onClick={() => actions.startOver(entry)}>
                {t("models.startOver")}
              </Button>
              <Button variant="ghost" disabled={busy} onClick={() => actions.discard(entry)}>
                {t("common.discard")}
              </Button>
            </>
          ) : (
            <Button variant="primary" icon="download" disabled={busy} onClick={() => actions.download(entry)}>
              {t("models.download")}
              <span className="visually-hidden"> {entry.name}</span>
            </Button>
          )
        ) : null}
        {entry.installed && !entry.loaded ? (
          <Button variant="primary" small disabled={busy || !entry.loadable} onClick={() => actions.load(entry)}>
            {loading ? t("runtime.loadingAction") : t("runtime.load")}
          </Button>
        ) : null}
        {entry.installed ? (
          <>
            <Button variant="ghost" disabled={busy} onClick={() => actions.preview(entry)}>
              {t("models.inspect")}
            </Button>
            <Button
              variant="ghost"
              icon="check"
              aria-label={t("models.verifyAction")}
              title={t("models.verifyAction")}
              disabled={busy}
              onClick={() => actions.verify(entry)}
            />
            <Button
              variant="ghost"
              icon="trash"
              aria-label={t("models.deleteAction")}
              title={t("models.deleteAction")}
              disabled={busy}
              onClick={() => actions.remove(entry)}
            />
          </>
        ) : null}
      </div>
    </article>
  );
}
