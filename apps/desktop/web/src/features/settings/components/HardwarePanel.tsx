// What Sorvanel measured about this machine, the memory budget it derived
// and why, the three recommendations, and a benchmark on demand. It follows
// the machine every ten seconds while it is shown.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { RecommendationCard } from "../../../common/recommendation/RecommendationCard";
import { getHardwareReport, getModelRecommendations, runBenchmark } from "../api";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { useCommandQuery } from "../../../bridge/useCommandQuery";
import { NO_VALUE, formatBytes, formatDateTime, formatNumber } from "../../../format";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { BenchmarkResult } from "../types";
import type { HardwareReport, ModelRecommendation, RuntimeStatus } from "../../../common/types";
import { PAGING_TONES, pagingClass, powerText, pressureTone, speedText } from "../hardware";

export const HARDWARE_REFRESH_MS = 10_000;

export function HardwarePanel({ locale, runtimeStatus }: { locale: string; runtimeStatus: RuntimeStatus | null }) {
  const { t } = useTranslation();
  const query = useCommandQuery(
    () => Promise.all([getHardwareReport(), getModelRecommendations()]),
    [],
    // A machine slow enough to take ten seconds to answer is not asked again
    // while it is still answering.
    { everyMs: HARDWARE_REFRESH_MS },
  );
  const report: HardwareReport | null = query.value?.[0] ?? null;
  const recommendations: ModelRecommendation[] = query.value?.[1] ?? [];
  const [benchmark, setBenchmark] = useState<BenchmarkResult | null>(null);
  const benchmarkAction = useCommandAction();
  const benchmarking = benchmarkAction.pending;
  const error = benchmarkAction.error ?? query.error;

  const measure = async () => {
    const outcome = await benchmarkAction.run(runBenchmark);
    if (outcome.ok) setBenchmark(outcome.value);
  };

  if (!report) {
    return (
      <div className="card" data-testid="hardware-panel">
        <p className="card__hint">{error ?? t("common.loading")}</p>
      </div>
    );
  }

  const machine = report.hardware;
  const paging = pagingClass(machine.paging);
  const unknown = t("common.unknown");
  const ready = runtimeStatus?.state === "ready";
  const profileText = (profile: string) => t(`settings.profileOption.${profile}`);
  const bytes = (value: number | null) => formatBytes(value, locale);
  const number = (value: number | null) => formatNumber(value, locale);
  const ms = (value: number) => `${number(value)} ms`;

  const cores =
    machine.cpu_cores_performance !== null && machine.cpu_cores_efficiency !== null
      ? `${number(machine.cpu_cores_physical)} · ${machine.cpu_cores_performance}P + ${machine.cpu_cores_efficiency}E`
      : number(machine.cpu_cores_physical);
  const gpu = `${machine.gpu_name ?? unknown}${machine.gpu_cores !== null ? ` · ${machine.gpu_cores}` : ""}`;
  const swap = `${bytes(machine.swap_used_bytes)} / ${bytes(machine.swap_total_bytes)}`;

  return (
    <div className="hardware" data-testid="hardware-panel">
      {error ? <Notice tone="danger">{error}</Notice> : null}

      <div className="card">
        <div className="card__header">
          <h2 className="card__title">{t("hardware.title")}</h2>
          <Badge tone={pressureTone(machine.memory_pressure)}>{t(`hardware.pressure.${machine.memory_pressure}`)}</Badge>
          <Badge tone={PAGING_TONES[paging]}>{t(`hardware.paging.${paging}`)}</Badge>
        </div>
        <p className="card__hint">{t("hardware.measuredAt", { at: formatDateTime(machine.measured_at, locale) })}</p>
        <KeyValueList
          rows={[
            [t("hardware.field.os"), `${machine.os}${machine.os_version ? ` ${machine.os_version}` : ""} · ${machine.arch}`],
            [t("hardware.field.cpu"), machine.cpu_brand ?? unknown],
            [t("hardware.field.cores"), cores],
            [t("hardware.field.gpu"), gpu],
            [t("hardware.field.acceleration"), machine.accelerators.join(", ") || NO_VALUE],
            [t("hardware.field.unified"), machine.unified_memory ? t("common.yes") : t("common.no")],
          ]}
        />
      </div>

      <div className="card">
        <h2 className="card__title">{t("hardware.memory")}</h2>
        <KeyValueList
          rows={[
            [t("hardware.field.totalMemory"), bytes(machine.total_memory_bytes)],
            [t("hardware.field.availableMemory"), bytes(machine.available_memory_bytes)],
            [t("hardware.field.wired"), bytes(machine.wired_memory_bytes)],
            [t("hardware.field.compressed"), bytes(machine.compressed_memory_bytes)],
            [t("hardware.field.swap"), swap],
            [t("hardware.field.disk"), bytes(machine.free_disk_bytes)],
            [t("hardware.field.power"), powerText(machine.power_source, t)],
            [t("hardware.field.thermal"), t(`hardware.thermal.${machine.thermal}`, { defaultValue: unknown })],
          ]}
        />
        <p className="card__hint">{t("hardware.availableNote")}</p>
      </div>

      <div className="card">
        <div className="card__header">
          <h2 className="card__title">{t("hardware.decisions")}</h2>
          <Badge tone="accent">{profileText(report.profile)}</Badge>
        </div>
        <KeyValueList
          rows={[
            [t("hardware.field.budget"), bytes(report.budget.bytes)],
            [t("hardware.field.budgetBasis"), t(`hardware.basis.${report.budget.basis}`)],
            [t("hardware.field.threads"), number(report.recommended_threads)],
            [t("hardware.field.backend"), report.backend_version ?? t("runtime.backend_missing"), report.backend_version !== null],
          ]}
        />
        {/* Reasons arrive as full translation keys. */}
        {report.budget.reasons.map((reason) => (
          <p className="card__hint" key={reason}>
            {t(reason)}
          </p>
        ))}
        <p className="card__hint">{t("hardware.threadsNote")}</p>
      </div>

      <RecommendationCard recommendations={recommendations} testId="recommendations" />

      <div className="card">
        <div className="card__header">
          <h2 className="card__title">{t("hardware.benchmark")}</h2>
          <Button variant="primary" small disabled={benchmarking || !ready} onClick={() => void measure()}>
            {benchmarking ? t("hardware.benchmarking") : t("hardware.runBenchmark")}
          </Button>
        </div>
        <p className="card__hint">{ready ? t("hardware.benchmarkNote") : t("hardware.benchmarkNeedsModel")}</p>
        {benchmark ? (
          <>
            <KeyValueList
              rows={[
                [t("hardware.bench.speed"), speedText(benchmark.tokens_per_second, locale, t)],
                [t("hardware.bench.firstToken"), ms(benchmark.first_token_ms)],
                [t("hardware.bench.total"), ms(benchmark.total_ms)],
                [t("hardware.bench.tokens"), number(benchmark.completion_tokens)],
                [t("hardware.bench.loadTime"), ms(benchmark.load_ms)],
                [t("hardware.bench.peakMemory"), bytes(benchmark.peak_resident_bytes)],
              ]}
            />
            <h3 className="card__subtitle">{t("hardware.bench.configuration")}</h3>
            <KeyValueList
              rows={[
                [t("hardware.bench.model"), benchmark.model_id, true],
                [t("runtime.backend"), benchmark.backend, true],
                [t("settings.profile"), profileText(benchmark.profile)],
                [t("runtime.accelerator"), benchmark.accelerator, true],
                [t("runtime.context"), number(benchmark.context_length)],
                [t("runtime.gpuLayers"), number(benchmark.gpu_layers)],
                [t("runtime.threads"), number(benchmark.threads)],
                ["KV cache", benchmark.kv_cache_type, true],
              ]}
            />
            <p className="card__hint">{t("hardware.bench.reproducible", { prompt: benchmark.prompt })}</p>
          </>
        ) : null}
      </div>
    </div>
  );
}
