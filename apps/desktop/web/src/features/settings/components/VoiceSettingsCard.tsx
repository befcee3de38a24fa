// The voice part of Settings: the recognition language, whether a microphone
// was found and how to allow it on this system, and one row per speech model
// with its download, progress, cancel and removal.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cancelSpeechModelDownload, deleteSpeechModel, downloadSpeechModel, speechModels, voiceStatus } from "../api";
import { EVENTS } from "../../../bridge/ipc";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { useHostEvent } from "../../../bridge/useHostEvent";
import { formatBytes } from "../../../format";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { Field } from "../../../kit/Field";
import { Notice } from "../../../kit/Notice";
import type { SpeechModel, VoiceStatus } from "../../../common/voice/types";

export function micHintKey(targetOs: string | null): string {
  switch (targetOs) {
    case "macos":
      return "voice.micHowToAllowMac";
    case "windows":
      return "voice.micHowToAllowWindows";
    case "linux":
      return "voice.micHowToAllowLinux";
    default:
      return "voice.micHowToAllow";
  }
}

export function VoiceSettingsCard({
  targetOs,
  locale,
  languageField,
}: {
  targetOs: string | null;
  locale: string;
  // The recognition-language control, saved through the view's settings.
  languageField: ReactNode;
}) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  const [models, setModels] = useState<SpeechModel[]>([]);
  const [progress, setProgress] = useState<Record<string, number>>({});
  // Downloads and removals share one notice.
  const action = useCommandAction();
  const { error } = action;
  const [removing, setRemoving] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(() => {
    voiceStatus().then(
      (answer) => mounted.current && setStatus(answer),
      () => mounted.current && setStatus(null),
    );
    speechModels().then(
      (answer) => mounted.current && setModels(answer),
      () => mounted.current && setModels([]),
    );
  }, []);
  useEffect(reload, [reload]);

  const withoutEntry = (id: string) =>
    setProgress((held) => {
      const next = { ...held };
      delete next[id];
      return next;
    });

  useHostEvent(EVENTS.speechDownload, (event) => {
    if (!event.done) {
      setProgress((held) => ({ ...held, [event.modelId]: event.percent }));
      return;
    }
    withoutEntry(event.modelId);
    if (event.error !== null) action.failWith(event.error);
    reload();
  });

  // The download's end arrives as an event; the command only starts it.
  const download = async (id: string) => {
    setProgress((held) => ({ ...held, [id]: 0 }));
    const outcome = await action.run(() => downloadSpeechModel(id));
    if (!outcome.ok && mounted.current) withoutEntry(id);
  };

  const remove = async (id: string) => {
    setRemoving(null);
    const outcome = await action.run(() => deleteSpeechModel(id));
    if (outcome.ok) reload();
  };

  if (status !== null && !status.backendAvailable) {
    return (
      <div className="card" data-testid="voice-settings">
        <h2 className="card__title">{t("voice.title")}</h2>
        <Notice>{t("voice.unavailable")}</Notice>
      </div>
    );
  }

  const microphone =
    status?.microphonePresent === true ? "voice.micFound" : status?.microphonePresent === false ? "voice.micMissing" : "voice.micUnknown";
  const size = (bytes: number) => formatBytes(bytes, locale);
  const removingName = models.find((m) => m.id === removing)?.name ?? t("voice.model");

  return (
    <div className="card" data-testid="voice-settings">
      <div>
        <h2 className="card__title">{t("voice.title")}</h2>
        <p className="card__hint">{t("voice.subtitle")}</p>
      </div>
      {error !== null ? <Notice tone="danger">{error}</Notice> : null}
      {languageField}
      <Field name={t("voice.microphone")} hint={t(micHintKey(targetOs))} control={<span data-testid="voice-microphone">{t(microphone)}</span>} />
      <p className="card__hint">{t("voice.modelHint")}</p>
      <p className="card__hint">{t("voice.offline")}</p>
      <ul className="speech-models">
        {models.map((model) => {
          const percent = progress[model.id];
          return (
            <li key={model.id} className="speech-model" data-testid={`speech-model-${model.id}`}>
              <div className="speech-model__head">
                <span className="speech-model__name">{model.name}</span>
                {model.installed ? <Badge tone="positive">{t("voice.installed")}</Badge> : null}
                <span className="speech-model__action">
                  {model.installed ? (
                    <Button small variant="danger" icon="trash" onClick={() => setRemoving(model.id)}>
                      {t("voice.remove")}
                      <span className="visually-hidden"> {model.name}</span>
                    </Button>
                  ) : percent !== undefined ? (
                    <>
                      <span role="status">{t("voice.downloading", { percent: Math.round(percent) })}</span>
                      <Button small icon="close" onClick={() => void cancelSpeechModelDownload().catch(() => undefined)}>
                        {t("voice.cancelDownload")}
                      </Button>
                    </>
                  ) : (
                    <Button small variant="primary" icon="download" onClick={() => void download(model.id)}>
                      {t("voice.download")}
                      <span className="visually-hidden"> {model.name}</span>
                    </Button>
                  )}
                </span>
              </div>
              <p className="card__hint">
                {t("voice.downloadSize", { size: size(model.downloadBytes) })} · {t("voice.diskSize", { size: size(model.diskBytes) })} ·{" "}
                {t("voice.memorySize", { size: size(model.runtimeBytes) })} · {t("voice.licence", { licence: model.licence })}
              </p>
              <p className="card__hint">{t("voice.checksum")}</p>
            </li>
          );
        })}
      </ul>
      {removing !== null ? (
        <ConfirmDialog
          title={removingName}
          body={t("voice.removeConfirm")}
          confirmLabel={t("voice.remove")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => void remove(removing)}
          onCancel={() => setRemoving(null)}
        />
      ) : null}
    </div>
  );
}
