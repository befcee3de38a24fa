// The question box: the text, the microphone, Ask or Stop, and whether
// noisy folders are searched too.
import { useTranslation } from "react-i18next";
import { AutoGrowTextarea } from "../../../kit/AutoGrowTextarea";
import { Button } from "../../../kit/Button";
import { Field } from "../../../kit/Field";
import { Switch } from "../../../kit/Switch";
import type { VoiceStatus } from "../../../common/voice/types";
import { VoiceRecorder } from "../../../common/voice/VoiceRecorder";

export interface QuestionCardProps {
  question: string;
  usable: boolean;
  working: boolean;
  includeNoisy: boolean;
  voice: VoiceStatus | null;
  targetOs: string | null;
  onQuestion: (text: string) => void;
  onIncludeNoisy: (include: boolean) => void;
  onAsk: () => void;
  onStop: () => void;
  onTranscript: (text: string) => void;
  onVoiceError: (text: string) => void;
  onVoiceChanged: () => void;
}

export function QuestionCard(props: QuestionCardProps) {
  const { t } = useTranslation();
  const { question, usable, working } = props;
  return (
    <div className="card">
      <h2 className="card__title">{t("agent.question")}</h2>
      <div className="agent__ask">
        <AutoGrowTextarea
          className="input agent__question"
          data-testid="agent-question"
          aria-label={t("agent.question")}
          placeholder={t("agent.questionPlaceholder")}
          minHeight={56}
          maxHeight={200}
          value={question}
          disabled={!usable}
          onChange={(event) => props.onQuestion(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              props.onAsk();
            }
          }}
        />
        <VoiceRecorder
          status={props.voice}
          disabled={!usable || working}
          targetOs={props.targetOs}
          onTranscript={props.onTranscript}
          onError={props.onVoiceError}
          onChanged={props.onVoiceChanged}
        />
        {working ? (
          <Button variant="danger" icon="stop" data-testid="agent-stop" onClick={props.onStop}>
            {t("agent.stop")}
          </Button>
        ) : (
          <Button
            variant="primary"
            icon="search"
            data-testid="agent-ask"
            disabled={!usable || question.trim() === ""}
            onClick={props.onAsk}
          >
            {t("agent.ask")}
          </Button>
        )}
      </div>
      <Field
        name={t("agent.includeNoisy")}
        hint={t("agent.includeNoisyHint")}
        control={<Switch checked={props.includeNoisy} label={t("agent.includeNoisy")} onChange={props.onIncludeNoisy} />}
      />
    </div>
  );
}
