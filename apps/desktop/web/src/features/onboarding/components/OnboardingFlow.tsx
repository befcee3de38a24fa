// The first-run flow: a greeting, what this machine offers, one catalogue
// model that fits the memory free now, its download, and a ready page. The
// only thing it stores is that it has been completed.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cancelDownload, downloadModel, getHardwareReport, getSettings, listModels, saveSettings } from "../api";
import { EVENTS, downloadErrorText, errorText, listenEvent } from "../../../bridge/ipc";
import { formatBytes } from "../../../format";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { Icon } from "../../../kit/Icon";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { DownloadEvent, HardwareReport, ModelListEntry } from "../../../common/types";
import { defaultModel } from "../choice";

const STEPS = ["welcome", "hardware", "model", "download", "ready"] as const;
type Step = (typeof STEPS)[number];

// The proposal's first sentence agrees with the fit label shown beside it.
const FIT_WORDING: Partial<Record<string, string>> = {
  good: "onboarding.recommendMatch",
  tight: "onboarding.recommendTight",
};

export default function OnboardingFlow({
  locale,
  onFinish,
  onSkip,
}: {
  locale: string;
  onFinish: () => void;
  onSkip: () => void;
}) {
  const { t } = useTranslation();
  const [step, setStep] = useState<Step>("welcome");
  const [report, setReport] = useState<HardwareReport | null>(null);
  const [models, setModels] = useState<ModelListEntry[]>([]);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [lastEvent, setLastEvent] = useState<DownloadEvent | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [failure, setFailure] = useState<{ code: string; message: string } | null>(null);
  const [loading, setLoading] = useState(true);
  // Each new step is announced by its heading taking focus, so a second
  // Enter never lands on the next step's button unheard.
  const headingRef = useRef<HTMLHeadingElement>(null);
  const firstStep = useRef(true);
  useEffect(() => {
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    headingRef.current?.focus();
  }, [step]);
  const chosen = useRef<string | null>(null);
  chosen.current = chosenId;

  useEffect(() => {
    let gone = false;
    Promise.all([getHardwareReport(), listModels()])
      .then(
        ([nextReport, list]) => {
          if (gone) return;
          setReport(nextReport);
          setModels(list);
          setChosenId(defaultModel(list)?.id ?? null);
        },
        (failed: unknown) => {
          if (!gone) setError(errorText(failed, t));
        },
      )
      .finally(() => {
        if (!gone) setLoading(false);
      });
    return () => {
      gone = true;
    };
  }, [t]);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void listenEvent(EVENTS.download, (payload) => {
      // Only the model chosen when the payload arrives counts.
      if (payload.model_id !== chosen.current) return;
      setLastEvent(payload);
      if (payload.state === "done") {
        setDownloading(false);
        setStep("ready");
      } else if (payload.state === "failed") {
        setDownloading(false);
        setFailure({ code: payload.code ?? "unknown", message: payload.message ?? "" });
      } else if (payload.state === "cancelled") {
        setDownloading(false);
      }
    }).then((stop) => {
      if (gone) stop();
      else unlisten = stop;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const entry = models.find((m) => m.id === chosenId) ?? null;
  const alternatives = models.filter((m) => m.fit !== "too_large" && m.downloadable);
  const nothingFits = !loading && alternatives.length === 0 && !models.some((m) => m.installed);
  const size = (bytes: number | null) => formatBytes(bytes, locale);

  const markCompleted = async () => {
    try {
      const stored = await getSettings();
      await saveSettings({ ...stored, onboarding_completed: true });
    } catch (failed) {
      // The flow goes on: unstored, it simply shows again at the next start.
      setError(errorText(failed, t));
    }
  };
  const skip = async () => {
    await markCompleted();
    onSkip();
  };
  const finish = async () => {
    await markCompleted();
    onFinish();
  };

  const startDownload = async () => {
    if (!entry) return;
    if (entry.installed) {
      setStep("ready");
      return;
    }
    setDownloading(true);
    setError(null);
    setFailure(null);
    try {
      // Never a restart: a partial download is resumed where it stopped.
      await downloadModel(entry.id, false);
    } catch (failed) {
      setDownloading(false);
      setError(errorText(failed, t));
    }
  };

  const cancel = async () => {
    if (!chosenId) return;
    try {
      await cancelDownload(chosenId);
    } catch (failed) {
      setError(errorText(failed, t));
    }
  };

  const skipButton = (
    <Button variant="ghost" onClick={() => void skip()}>
      {t("onboarding.skip")}
    </Button>
  );
  const back = (to: Step) => <Button onClick={() => setStep(to)}>{t("common.back")}</Button>;

  let title: ReactNode;
  let content: ReactNode;
  let actions: ReactNode;
  switch (step) {
    case "welcome":
      title = t("onboarding.welcomeTitle");
      content = (
        <>
          <p>{t("onboarding.welcomeBody")}</p>
          <p className="card__hint">{t("onboarding.welcomePrivacy")}</p>
        </>
      );
      actions = (
        <>
          <Button variant="primary" onClick={() => setStep("hardware")}>
            {t("onboarding.start")}
          </Button>
          {skipButton}
        </>
      );
      break;
    case "hardware":
      title = t("onboarding.hardwareTitle");
      content = (
        <>
          <p>{t("onboarding.hardwareBody")}</p>
          {report ? (
            <KeyValueList
              rows={[
                [t("hardware.field.cpu"), report.hardware.cpu_brand ?? t("common.unknown")],
                [t("hardware.field.totalMemory"), size(report.hardware.total_memory_bytes)],
                [t("hardware.field.availableMemory"), size(report.hardware.available_memory_bytes)],
                [t("hardware.field.disk"), size(report.hardware.free_disk_bytes)],
              ]}
            />
          ) : (
            <p className="card__hint">{t("common.loading")}</p>
          )}
          <p className="card__hint">{t("onboarding.hardwareNote")}</p>
        </>
      );
      actions = (
        <>
          {back("welcome")}
          <Button variant="primary" onClick={() => setStep("model")}>
            {t("common.next")}
          </Button>
          {skipButton}
        </>
      );
      break;
    case "model":
      title = t("onboarding.recommendTitle");
      content = nothingFits ? (
        <Notice tone="warning">{t("onboarding.recommendNothing")}</Notice>
      ) : entry ? (
        <>
          <p>
            {t(FIT_WORDING[entry.fit] ?? "onboarding.recommendSuggested", { name: entry.name })}{" "}
            {entry.required_bytes !== null && entry.file_size_bytes !== null
              ? t("onboarding.recommendFigures", {
                  memory: size(entry.required_bytes),
                  size: size(entry.file_size_bytes),
                })
              : t("onboarding.recommendFiguresUnknown")}
          </p>
          <p className="card__hint">{t("onboarding.recommendWhy")}</p>
          {alternatives.length >= 2 ? (
            <>
              <h3 className="card__subtitle">{t("onboarding.recommendAlternatives")}</h3>
              <div className="onboarding__options">
                {alternatives.map((m) => (
                  <button
                    key={m.id}
                    type="button"
                    className="onboarding__option"
                    aria-pressed={m.id === chosenId}
                    onClick={() => setChosenId(m.id)}
                  >
                    <span className="onboarding__option-name">{m.name}</span>
                    <span className="visually-hidden">, </span>
                    <span className="onboarding__option-facts">
                      {size(m.file_size_bytes)} · {t(`models.fit.${m.fit}`)}
                    </span>
                    {m.installed ? <Badge tone="positive">{t("models.installed")}</Badge> : null}
                  </button>
                ))}
              </div>
            </>
          ) : null}
        </>
      ) : (
        <p className="card__hint">{t("common.loading")}</p>
      );
      actions = (
        <>
          {back("hardware")}
          <Button variant="primary" disabled={!entry} onClick={() => setStep(entry?.installed ? "ready" : "download")}>
            {t("common.next")}
          </Button>
          {skipButton}
        </>
      );
      break;
    case "download": {
      title = t("onboarding.downloadTitle");
      const progress = lastEvent?.state === "downloading" ? lastEvent : null;
      const received = progress?.received_bytes ?? 0;
      const total = progress?.total_bytes ?? null;
      content = (
        <>
          {entry ? (
            <p>
              {entry.file_size_bytes !== null
                ? t("models.downloadConsent", {
                    name: entry.name,
                    size: size(entry.file_size_bytes),
                    publisher: entry.publisher ?? t("common.unknown"),
                  })
                : t("models.downloadConsentNoSize", { name: entry.name })}
            </p>
          ) : null}
          <p className="card__hint">{t("onboarding.downloadBody")}</p>
          {progress ? (
            <div className="onboarding__progress">
              <progress
                aria-label={t("onboarding.downloading")}
                value={total !== null ? received : undefined}
                max={total ?? undefined}
              />
              <span>
                {size(received)}
                {total !== null ? ` / ${size(total)}` : ""}
              </span>
            </div>
          ) : lastEvent?.state === "verifying" ? (
            <p className="card__hint">{t("onboarding.verifying")}</p>
          ) : null}
        </>
      );
      actions = downloading ? (
        <Button variant="danger" onClick={() => void cancel()}>
          {t("common.cancel")}
        </Button>
      ) : (
        <>
          {back("model")}
          <Button variant="primary" icon="download" onClick={() => void startDownload()}>
            {t("models.downloadConfirm")}
          </Button>
          {skipButton}
        </>
      );
      break;
    }
    case "ready":
      title = (
        <>
          <Icon name="check" size={20} /> {t("onboarding.readyTitle")}
        </>
      );
      content = (
        <>
          <p>{t("onboarding.readyBody")}</p>
          <p className="card__hint">{t("onboarding.offlineNote")}</p>
        </>
      );
      actions = (
        <Button variant="primary" onClick={() => void finish()}>
          {t("onboarding.startChatting")}
        </Button>
      );
      break;
  }

  return (
    <main className="onboarding" data-testid="onboarding">
      <div className="card onboarding__card">
        <header className="onboarding__header">
          <span className="brand__mark" aria-hidden="true">
            {t("app.name").charAt(0)}
          </span>
          <span className="card__hint">{t("onboarding.step", { index: STEPS.indexOf(step) + 1, total: STEPS.length })}</span>
        </header>
        {error ? <Notice tone="danger">{error}</Notice> : null}
        {step === "download" && failure ? (
          <Notice tone="danger">{downloadErrorText(failure.code, failure.message, t("models.downloadConfirm"), t)}</Notice>
        ) : null}
        <h1 className="onboarding__title" ref={headingRef} tabIndex={-1}>
          {title}
        </h1>
        {content}
        <div className="button-row">{actions}</div>
        <p className="card__hint onboarding__footer">{t("onboarding.skipHint")}</p>
      </div>
    </main>
  );
}
