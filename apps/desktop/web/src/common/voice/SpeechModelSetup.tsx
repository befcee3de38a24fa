// The card the recorder shows in its place when no speech model is installed:
// it offers the recommended model, downloads it with the user's consent and
// selects it. It subscribes to speech-download before the download button
// works, so no progress of that download can be missed. Closing the card with
// Cancel also cancels its download; the card merely going away does not.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  cancelSpeechModelDownload,
  downloadSpeechModel,
  recommendSpeechModel,
  selectSpeechModel,
  speechModels,
} from "../../bridge/commands";
import { EVENTS, listenEvent, type Translate } from "../../bridge/ipc";
import { useCommandAction } from "../../bridge/useCommandAction";
import { formatBytes } from "../../format";
import { Button } from "../../kit/Button";
import { Notice } from "../../kit/Notice";
import type { SpeechModel } from "./types";

// The card shows the backend's own words; only a failure without any gets
// the general text.
function messageOf(error: unknown, t: Translate): string {
  const message = error !== null && typeof error === "object" ? (error as { message?: unknown }).message : error;
  const text = typeof message === "string" ? message : String(message ?? "");
  return text === "" ? t("error.runtime") : text;
}

export function SpeechModelSetup({ onClose, onInstalled }: { onClose: () => void; onInstalled: () => void }) {
  const { t, i18n } = useTranslation();
  const [models, setModels] = useState<SpeechModel[]>([]);
  const [chosen, setChosen] = useState("");
  const [percent, setPercent] = useState<number | null>(null);
  // Every failure of the card shows in one notice, in the backend's words.
  const notice = useCommandAction({ describe: messageOf });
  const { error } = notice;
  const [ready, setReady] = useState(false);
  const [retries, setRetries] = useState(0);
  // A ref, so progress events and a second click see the download at once.
  const downloading = useRef<string | null>(null);
  const mounted = useRef(true);
  const latest = useRef({ onInstalled });
  latest.current = { onInstalled };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const forget = (failure: unknown) => {
    downloading.current = null;
    if (!mounted.current) return;
    setPercent(null);
    notice.fail(failure);
  };

  const select = (id: string) => {
    selectSpeechModel(id).then(() => {
      if (mounted.current) latest.current.onInstalled();
    }, forget);
  };
  const selectRef = useRef(select);
  selectRef.current = select;

  useEffect(() => {
    let gone = false;
    notice.clearError();
    Promise.all([speechModels(), recommendSpeechModel()]).then(
      ([list, recommended]) => {
        if (gone) return;
        setModels(list);
        setChosen(recommended);
      },
      (failure: unknown) => {
        if (!gone) notice.fail(failure);
      },
    );
    return () => {
      gone = true;
    };
  }, [retries, notice.clearError, notice.fail]);

  useEffect(() => {
    let gone = false;
    let stop: (() => void) | undefined;
    listenEvent(EVENTS.speechDownload, (event) => {
      if (gone || event.modelId !== downloading.current) return;
      if (!event.done) setPercent(event.percent);
      else if (event.error !== null) forget(event.error);
      else selectRef.current(event.modelId);
    }).then(
      (unlisten) => {
        if (gone) unlisten();
        else {
          stop = unlisten;
          setReady(true);
        }
      },
      (failure: unknown) => {
        if (!gone) notice.fail(failure);
      },
    );
    return () => {
      gone = true;
      stop?.();
    };
    // One subscription for the card's whole life; the handler reads refs.
  }, []);

  const download = async () => {
    if (downloading.current !== null || chosen === "") return;
    const id = chosen;
    downloading.current = id;
    notice.clearError();
    setPercent(0);
    try {
      const list = await speechModels();
      if (list.find((m) => m.id === id)?.installed) select(id);
      else await downloadSpeechModel(id);
    } catch (failure) {
      forget(failure);
    }
  };

  const close = async () => {
    if (downloading.current !== null) {
      try {
        await cancelSpeechModelDownload();
      } catch (failure) {
        if (mounted.current) notice.fail(failure);
        return;
      }
      downloading.current = null;
    }
    onClose();
  };

  const entry = models.find((m) => m.id === chosen);
  const busy = percent !== null;
  const size = (m: SpeechModel) => formatBytes(m.downloadBytes, i18n.language);

  return (
    <div className="card speech-setup" role="group" aria-labelledby="speech-setup-title" data-testid="speech-setup">
      <h2 className="card__title" id="speech-setup-title">
        {t("voice.setupTitle")}
      </h2>
      {error !== null ? <Notice tone="danger">{error}</Notice> : null}
      {error !== null && entry === undefined ? (
        <div className="button-row">
          <Button small icon="refresh" onClick={() => setRetries((n) => n + 1)}>
            {t("common.retry")}
          </Button>
        </div>
      ) : null}
      {entry !== undefined ? (
        <>
          <p>{t("voice.setupConsent", { name: entry.name, size: size(entry) })}</p>
          <details className="speech-setup__advanced">
            <summary>{t("voice.setupAdvanced")}</summary>
            <label className="field__name" htmlFor="speech-setup-model">
              {t("voice.model")}
            </label>
            <select
              id="speech-setup-model"
              className="input"
              value={chosen}
              disabled={busy}
              onChange={(event) => setChosen(event.target.value)}
            >
              {models.map((m) => (
                <option key={m.id} value={m.id}>
                  {`${m.name} · ${size(m)}`}
                </option>
              ))}
            </select>
          </details>
          {busy ? (
            <p role="status" data-testid="speech-setup-progress">
              {t("voice.downloading", { percent: Math.round(percent) })}
            </p>
          ) : null}
          <div className="button-row">
            <Button
              variant="primary"
              icon="download"
              data-testid="speech-setup-download"
              disabled={!ready || busy}
              onClick={() => void download()}
            >
              {error !== null ? t("common.retry") : t("voice.setupDownload")}
            </Button>
            <Button data-testid="speech-setup-cancel" onClick={() => void close()}>
              {t("common.cancel")}
            </Button>
          </div>
        </>
      ) : (
        <>
          {error === null ? <p role="status">{t("common.loading")}</p> : null}
          <div className="button-row">
            <Button data-testid="speech-setup-cancel" onClick={() => void close()}>
              {t("common.cancel")}
            </Button>
          </div>
        </>
      )}
    </div>
  );
}
