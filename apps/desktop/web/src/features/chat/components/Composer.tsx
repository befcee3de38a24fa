// The message box with its microphone and its Send or Stop button. The draft
// lives here, so a keystroke renders the composer alone.
import { forwardRef, memo, useCallback, useImperativeHandle, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { AutoGrowTextarea } from "../../../kit/AutoGrowTextarea";
import { Button } from "../../../kit/Button";
import { VoiceRecorder } from "../../../common/voice/VoiceRecorder";
import { withTranscript } from "../../../common/voice/texts";
import type { VoiceStatus } from "../../../common/voice/types";
import { isSendKey } from "../texts";

export interface ComposerHandle {
  setDraft(text: string): void;
  focus(): void;
}

interface Props {
  available: boolean;
  busy: boolean;
  // An answer is running and can be stopped.
  answering: boolean;
  voice: VoiceStatus | null;
  targetOs: string | null;
  // Answers whether the message was taken; only then is the draft emptied.
  onSend: (content: string) => Promise<boolean>;
  onStop: () => void;
  onVoiceChanged: () => void;
}

export const Composer = memo(
  forwardRef<ComposerHandle, Props>(function Composer(
    { available, busy, answering, voice, targetOs, onSend, onStop, onVoiceChanged },
    handle,
  ) {
    const { t } = useTranslation();
    const [draft, setDraft] = useState("");
    const [voiceNotice, setVoiceNotice] = useState<string | null>(null);
    const boxRef = useRef<HTMLTextAreaElement>(null);

    useImperativeHandle(handle, () => ({ setDraft, focus: () => boxRef.current?.focus() }), []);

    const insertTranscript = useCallback((text: string) => {
      setDraft((held) => withTranscript(held, text));
      setVoiceNotice(null);
      boxRef.current?.focus();
    }, []);

    const send = () => {
      void onSend(draft.trim()).then((taken) => {
        if (taken) setDraft("");
      });
    };

    return (
      <>
        {voiceNotice !== null ? (
          <div className="notice notice--neutral chat__voice-notice" role="status" data-testid="voice-notice">
            <div className="notice__body">
              {voiceNotice} {t("voice.kept")}{" "}
              <button type="button" className="link-button" onClick={() => setVoiceNotice(null)}>
                {t("common.close")}
              </button>
            </div>
          </div>
        ) : null}
        <div className="chat__composer">
          <AutoGrowTextarea
            ref={boxRef}
            className="input chat__textarea"
            placeholder={available ? t("chat.placeholder") : t("chat.placeholderNoModel")}
            aria-label={t("chat.placeholder")}
            disabled={!available}
            value={draft}
            onChange={(event) => setDraft(event.target.value)}
            onKeyDown={(event) => {
              if (isSendKey(event)) {
                event.preventDefault();
                send();
              }
            }}
          />
          <VoiceRecorder
            status={voice}
            disabled={busy}
            targetOs={targetOs}
            onTranscript={insertTranscript}
            onError={setVoiceNotice}
            onChanged={onVoiceChanged}
          />
          {answering ? (
            // Keyed apart from Send, so the focused Stop goes away with the
            // answer instead of turning into a disabled Send under focus.
            <Button key="stop" variant="danger" icon="stop" onClick={onStop}>
              {t("runtime.stopGeneration")}
            </Button>
          ) : (
            <Button key="send" variant="primary" icon="send" disabled={!available || busy || draft.trim() === ""} onClick={send}>
              {t("chat.send")}
            </Button>
          )}
        </div>
      </>
    );
  }),
);
