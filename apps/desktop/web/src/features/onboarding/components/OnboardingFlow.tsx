// The first-run flow: a greeting, what this machine offers, one catalogue
// model that fits the memory free now, its download, and a ready page. The
// only thing it stores is that it has been completed.
import type { ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { downloadErrorText } from "../../../bridge/ipc";
import { Notice } from "../../../kit/Notice";
import { STEPS, useOnboardingFlow, type Step } from "../hooks/useOnboardingFlow";
import { DownloadStep, HardwareStep, ModelStep, ReadyStep, WelcomeStep, type StepProps } from "./OnboardingSteps";

const STEP_VIEWS: Record<Step, ComponentType<StepProps>> = {
  welcome: WelcomeStep,
  hardware: HardwareStep,
  model: ModelStep,
  download: DownloadStep,
  ready: ReadyStep,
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
  const flow = useOnboardingFlow({ onFinish, onSkip });
  const StepView = STEP_VIEWS[flow.step];
  const { error, failure } = flow;

  return (
    <main className="onboarding" data-testid="onboarding">
      <div className="card onboarding__card">
        <header className="onboarding__header">
          <span className="brand__mark" aria-hidden="true">
            {t("app.name").charAt(0)}
          </span>
          <span className="card__hint">
            {t("onboarding.step", { index: STEPS.indexOf(flow.step) + 1, total: STEPS.length })}
          </span>
        </header>
        {error ? <Notice tone="danger">{error}</Notice> : null}
        {failure ? (
          <Notice tone="danger">{downloadErrorText(failure.code, failure.message, t("models.downloadConfirm"), t)}</Notice>
        ) : null}
        <StepView flow={flow} locale={locale} />
        <p className="card__hint onboarding__footer">{t("onboarding.skipHint")}</p>
      </div>
    </main>
  );
}
