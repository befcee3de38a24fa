// The first-run flow's state and commands: the step shown, what the machine
// offers, the model chosen, its download and marking the flow completed.
import { useEffect, useRef, useState } from "react";
import { cancelDownload, downloadModel, getHardwareReport, getSettings, listModels, saveSettings } from "../api";
import { EVENTS } from "../../../bridge/ipc";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { useCommandQuery } from "../../../bridge/useCommandQuery";
import { useHostEvent } from "../../../bridge/useHostEvent";
import type { DownloadEvent } from "../../../common/types";
import { defaultModel } from "../choice";

export const STEPS = ["welcome", "hardware", "model", "download", "ready"] as const;
export type Step = (typeof STEPS)[number];

export function useOnboardingFlow({ onFinish, onSkip }: { onFinish: () => void; onSkip: () => void }) {
  const [step, setStep] = useState<Step>("welcome");
  const machine = useCommandQuery(() => Promise.all([getHardwareReport(), listModels()]), []);
  // The model picked among the alternatives; until then the proposal.
  const [picked, setPicked] = useState<string | null>(null);
  const [lastEvent, setLastEvent] = useState<DownloadEvent | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [failure, setFailure] = useState<{ code: string; message: string } | null>(null);
  // Marking the flow done, starting and cancelling the download share one
  // notice.
  const completing = useCommandAction();
  const starting = useCommandAction({ errorsShownBy: completing });
  const cancelling = useCommandAction({ errorsShownBy: completing });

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

  const report = machine.value?.[0] ?? null;
  const models = machine.value?.[1] ?? [];
  const loading = machine.value === null && machine.error === null;
  const chosenId = picked ?? defaultModel(models)?.id ?? null;
  const chosen = useRef<string | null>(null);
  chosen.current = chosenId;

  useHostEvent(EVENTS.download, (payload) => {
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
  });

  const entry = models.find((m) => m.id === chosenId) ?? null;
  const alternatives = models.filter((m) => m.fit !== "too_large" && m.downloadable);
  const nothingFits = !loading && alternatives.length === 0 && !models.some((m) => m.installed);

  // The flow goes on when this fails: unstored, it simply shows again at the
  // next start.
  const markCompleted = () =>
    completing.run(async () => {
      const stored = await getSettings();
      await saveSettings({ ...stored, onboarding_completed: true });
    });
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
    setFailure(null);
    // Never a restart: a partial download is resumed where it stopped.
    const outcome = await starting.run(() => downloadModel(entry.id, false));
    if (!outcome.ok) setDownloading(false);
  };

  const cancel = async () => {
    if (!chosenId) return;
    await cancelling.run(() => cancelDownload(chosenId));
  };

  return {
    step,
    setStep,
    headingRef,
    report,
    alternatives,
    entry,
    chosenId,
    choose: setPicked,
    nothingFits,
    lastEvent,
    downloading,
    // The download's own failure belongs to the download step.
    failure: step === "download" ? failure : null,
    error: completing.error ?? machine.error,
    skip,
    finish,
    startDownload,
    cancel,
  };
}

export type OnboardingFlowState = ReturnType<typeof useOnboardingFlow>;
