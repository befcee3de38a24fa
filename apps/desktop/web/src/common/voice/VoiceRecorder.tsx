// The microphone control of the chat composer and the agent's question box.
// The backend records, measures and transcribes; this control only starts,
// stops or cancels, shows that it is listening, and hands the text on. It
// never ends a recording by itself, except when its owner goes away: a
// recording must not outlive the view that started it. A speech-model
// download is left alone then, since one started in Settings must go on.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { cancelVoiceRecording, startVoiceRecording, stopVoiceRecording, voiceLevel } from "../../bridge/commands";
import { Button } from "../../kit/Button";
import { Icon } from "../../kit/Icon";
import type { VoiceStatus } from "./types";
import { SpeechModelSetup } from "./SpeechModelSetup";
import { LEVEL_FLOOR_DBFS, LEVEL_STEPS, clampedLevel, litSteps, voiceErrorName, voiceErrorText } from "./texts";

export const ELAPSED_TICK_MS = 250;
export const LEVEL_POLL_MS = 100;
export const SILENCE_AFTER_MS = 1500;
// At or above this level the microphone counts as delivering sound.
export const SOUND_DBFS = -50;

type Phase = "idle" | "recording" | "transcribing";

export function LevelMeter({ level }: { level: number | null }) {
  const { t } = useTranslation();
  const shown = Math.round(clampedLevel(level));
  const lit = litSteps(level);
  return (
    <span
      className="level-meter"
      role="meter"
      aria-label={t("voice.level")}
      aria-valuemin={LEVEL_FLOOR_DBFS}
      aria-valuemax={0}
      aria-valuenow={shown}
      aria-valuetext={`${shown} dBFS`}
      data-testid="voice-level"
      data-lit={lit}
    >
      {Array.from({ length: LEVEL_STEPS }, (_, step) => (
        <span key={step} className={step < lit ? "level-meter__step level-meter__step--lit" : "level-meter__step"} />
      ))}
    </span>
  );
}

export interface VoiceRecorderProps {
  status: VoiceStatus | null;
  disabled?: boolean;
  // The running system's word (app_info's target_os), for the permission text.
  targetOs: string | null;
  onTranscript: (text: string) => void;
  onError: (text: string) => void;
  onChanged: () => void;
}

export function VoiceRecorder({ status, disabled = false, targetOs, onTranscript, onError, onChanged }: VoiceRecorderProps) {
  const { t, i18n } = useTranslation();
  const [phase, setPhase] = useState<Phase>("idle");
  const [elapsed, setElapsed] = useState(0);
  const [setupShown, setSetupShown] = useState(false);
  const [justInstalled, setJustInstalled] = useState(false);
  const [level, setLevel] = useState<number | null>(null);
  const [silent, setSilent] = useState(false);
  // Between the click and the backend's answer to the start.
  const [starting, setStarting] = useState(false);
  // Refs, not state: a second click in the same frame must already see them.
  const inFlight = useRef(false);
  // Raised by every cancel, so an answer that was asked for earlier is dropped.
  const attempt = useRef(0);
  const mounted = useRef(true);

  const callbacks = useRef({ onTranscript, onError, onChanged });
  callbacks.current = { onTranscript, onError, onChanged };
  const changed = useCallback(() => {
    if (mounted.current) callbacks.current.onChanged();
  }, []);
  const failed = useCallback(
    (error: unknown) => {
      if (mounted.current) callbacks.current.onError(voiceErrorText(error, t, i18n, targetOs));
    },
    [t, i18n, targetOs],
  );

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      cancelVoiceRecording().catch(() => undefined);
    };
  }, []);

  useEffect(() => setJustInstalled(false), [status]);

  // While recording: the elapsed seconds, the level and the silence hint.
  useEffect(() => {
    if (phase !== "recording") return;
    const began = Date.now();
    let lastSound = began;
    let asking = false;
    let over = false;
    const tick = window.setInterval(() => {
      const now = Date.now();
      setElapsed(Math.floor((now - began) / 1000));
      if (now - lastSound >= SILENCE_AFTER_MS) setSilent(true);
    }, ELAPSED_TICK_MS);
    const poll = window.setInterval(() => {
      if (asking) return;
      asking = true;
      voiceLevel().then(
        (answer) => {
          asking = false;
          if (over || typeof answer !== "number" || Number.isNaN(answer)) return;
          setLevel(answer);
          if (answer >= SOUND_DBFS) {
            lastSound = Date.now();
            setSilent(false);
          } else if (Date.now() - lastSound >= SILENCE_AFTER_MS) {
            setSilent(true);
          }
        },
        () => {
          asking = false;
        },
      );
    }, LEVEL_POLL_MS);
    return () => {
      over = true;
      window.clearInterval(tick);
      window.clearInterval(poll);
      setElapsed(0);
      setLevel(null);
      setSilent(false);
    };
  }, [phase]);

  const start = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setStarting(true);
    try {
      await startVoiceRecording();
      // Started after the owner went away: the unmount's cancel came first.
      if (!mounted.current) cancelVoiceRecording().catch(() => undefined);
      else setPhase("recording");
    } catch (error) {
      if (voiceErrorName(error) === "model_missing") {
        if (mounted.current) setSetupShown(true);
      } else {
        failed(error);
      }
    } finally {
      inFlight.current = false;
      if (mounted.current) setStarting(false);
      changed();
    }
  };

  const stop = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    const mine = attempt.current;
    setPhase("transcribing");
    try {
      const answer = await stopVoiceRecording();
      const text = answer.text.trim();
      if (attempt.current === mine && mounted.current && text !== "") callbacks.current.onTranscript(text);
    } catch (error) {
      if (attempt.current === mine) failed(error);
    } finally {
      inFlight.current = false;
      if (attempt.current === mine) {
        if (mounted.current) setPhase("idle");
        changed();
      }
    }
  };

  const cancel = () => {
    attempt.current += 1;
    cancelVoiceRecording().catch(() => undefined);
    setPhase("idle");
    changed();
  };

  if (status === null || !status.backendAvailable) return null;

  if (setupShown) {
    return (
      <SpeechModelSetup
        onClose={() => setSetupShown(false)}
        onInstalled={() => {
          setJustInstalled(true);
          setSetupShown(false);
          changed();
        }}
      />
    );
  }

  if (phase === "idle") {
    const noModel = !justInstalled && !status.installedModels.some((m) => m.id === status.selectedModel);
    const noMicrophone = status.microphonePresent === false;
    const label = noModel ? t("voice.modelNone") : noMicrophone ? t("voice.micMissing") : t("voice.start");
    return (
      <button
        type="button"
        className="button voice-button"
        data-testid="voice-record"
        aria-label={label}
        title={label}
        aria-busy={starting}
        disabled={disabled || noMicrophone || starting}
        onClick={() => (noModel ? setSetupShown(true) : void start())}
      >
        <Icon name="microphone" size={16} />
      </button>
    );
  }

  return (
    <div className="voice-controls" role="group" aria-label={t("voice.title")} data-testid="voice-recorder">
      {phase === "recording" ? (
        <>
          <span className="voice-chip">
            <span className="voice-chip__dot" aria-hidden="true" />
            <span role="status">{t("voice.recording")}</span>
            <span className="voice-chip__time" aria-hidden="true" data-testid="voice-elapsed">
              {elapsed}s
            </span>
            <LevelMeter level={level} />
          </span>
          <Button variant="primary" icon="stop" data-testid="voice-stop" onClick={() => void stop()}>
            {t("voice.stop")}
          </Button>
          <Button variant="danger" icon="close" data-testid="voice-cancel" title={t("voice.cancel")} onClick={cancel}>
            {t("common.cancel")}
          </Button>
        </>
      ) : (
        <>
          <span className="voice-chip">
            <span className="voice-spinner" aria-hidden="true" />
            <span role="status">{t("voice.transcribing")}</span>
          </span>
          <Button
            variant="danger"
            icon="close"
            data-testid="voice-cancel"
            title={t("voice.cancelTranscription")}
            onClick={cancel}
          >
            {t("common.cancel")}
          </Button>
        </>
      )}
      <p className="voice-controls__hint" aria-live="polite" data-testid="voice-silence">
        {phase === "recording" && silent ? t("voice.levelSilent") : null}
      </p>
    </div>
  );
}
