// The five steps of the first-run flow, each its heading, its body and its
// buttons.
import type { ReactNode, RefObject } from "react";
import { useTranslation } from "react-i18next";
import { formatBytes } from "../../../format";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { Icon } from "../../../kit/Icon";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { OnboardingFlowState, Step } from "../hooks/useOnboardingFlow";

// The proposal's first sentence agrees with the fit label shown beside it.
const FIT_WORDING: Partial<Record<string, string>> = {
  good: "onboarding.recommendMatch",
  tight: "onboarding.recommendTight",
};

export interface StepProps {
  flow: OnboardingFlowState;
  locale: string;
}

function StepLayout({
  headingRef,
  title,
  actions,
  children,
}: {
  headingRef: RefObject<HTMLHeadingElement | null>;
  title: ReactNode;
  actions: ReactNode;
  children: ReactNode;
}) {
  return (
    <>
      <h1 className="onboarding__title" ref={headingRef} tabIndex={-1}>
        {title}
      </h1>
      {children}
      <div className="button-row">{actions}</div>
    </>
  );
}

function SkipButton({ flow }: { flow: OnboardingFlowState }) {
  const { t } = useTranslation();
  return (
    <Button variant="ghost" onClick={() => void flow.skip()}>
      {t("onboarding.skip")}
    </Button>
  );
}

function BackButton({ flow, to }: { flow: OnboardingFlowState; to: Step }) {
  const { t } = useTranslation();
  return <Button onClick={() => flow.setStep(to)}>{t("common.back")}</Button>;
}

export function WelcomeStep({ flow }: StepProps) {
  const { t } = useTranslation();
  return (
    <StepLayout
      headingRef={flow.headingRef}
      title={t("onboarding.welcomeTitle")}
      actions={
        <>
          <Button variant="primary" onClick={() => flow.setStep("hardware")}>
            {t("onboarding.start")}
          </Button>
          <SkipButton flow={flow} />
        </>
      }
    >
      <p>{t("onboarding.welcomeBody")}</p>
      <p className="card__hint">{t("onboarding.welcomePrivacy")}</p>
    </StepLayout>
  );
}

export function HardwareStep({ flow, locale }: StepProps) {
  const { t } = useTranslation();
  const size = (bytes: number | null) => formatBytes(bytes, locale);
  const { report } = flow;
  return (
    <StepLayout
      headingRef={flow.headingRef}
      title={t("onboarding.hardwareTitle")}
      actions={
        <>
          <BackButton flow={flow} to="welcome" />
          <Button variant="primary" onClick={() => flow.setStep("model")}>
            {t("common.next")}
          </Button>
          <SkipButton flow={flow} />
        </>
      }
    >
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
    </StepLayout>
  );
}

export function ModelStep({ flow, locale }: StepProps) {
  const { t } = useTranslation();
  const size = (bytes: number | null) => formatBytes(bytes, locale);
  const { entry, alternatives } = flow;
  return (
    <StepLayout
      headingRef={flow.headingRef}
      title={t("onboarding.recommendTitle")}
      actions={
        <>
          <BackButton flow={flow} to="hardware" />
          <Button
            variant="primary"
            disabled={!entry}
            onClick={() => flow.setStep(entry?.installed ? "ready" : "download")}
          >
            {t("common.next")}
          </Button>
          <SkipButton flow={flow} />
        </>
      }
    >
      {flow.nothingFits ? (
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
                    aria-pressed={m.id === flow.chosenId}
                    onClick={() => flow.choose(m.id)}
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
      )}
    </StepLayout>
  );
}

export function DownloadStep({ flow, locale }: StepProps) {
  const { t } = useTranslation();
  const size = (bytes: number | null) => formatBytes(bytes, locale);
  const { entry, lastEvent } = flow;
  const progress = lastEvent?.state === "downloading" ? lastEvent : null;
  const received = progress?.received_bytes ?? 0;
  const total = progress?.total_bytes ?? null;
  return (
    <StepLayout
      headingRef={flow.headingRef}
      title={t("onboarding.downloadTitle")}
      actions={
        flow.downloading ? (
          <Button variant="danger" onClick={() => void flow.cancel()}>
            {t("common.cancel")}
          </Button>
        ) : (
          <>
            <BackButton flow={flow} to="model" />
            <Button variant="primary" icon="download" onClick={() => void flow.startDownload()}>
              {t("models.downloadConfirm")}
            </Button>
            <SkipButton flow={flow} />
          </>
        )
      }
    >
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
          <progress aria-label={t("onboarding.downloading")} value={total !== null ? received : undefined} max={total ?? undefined} />
          <span>
            {size(received)}
            {total !== null ? ` / ${size(total)}` : ""}
          </span>
        </div>
      ) : lastEvent?.state === "verifying" ? (
        <p className="card__hint">{t("onboarding.verifying")}</p>
      ) : null}
    </StepLayout>
  );
}

export function ReadyStep({ flow }: StepProps) {
  const { t } = useTranslation();
  return (
    <StepLayout
      headingRef={flow.headingRef}
      title={
        <>
          <Icon name="check" size={20} /> {t("onboarding.readyTitle")}
        </>
      }
      actions={
        <Button variant="primary" onClick={() => void flow.finish()}>
          {t("onboarding.startChatting")}
        </Button>
      }
    >
      <p>{t("onboarding.readyBody")}</p>
      <p className="card__hint">{t("onboarding.offlineNote")}</p>
    </StepLayout>
  );
}
