// The agent section: the folders the read-only file agent may read, a
// question about them, the agent's steps while it works, and its answer with
// the files it cites.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { agentPreview, voiceStatus } from "../api";
import { Badge } from "../../../kit/Badge";
import { Icon } from "../../../kit/Icon";
import { Notice } from "../../../kit/Notice";
import type { AgentHit, AgentSource } from "../types";
import type { VoiceStatus } from "../../../common/voice/types";
import { useAgentAsk } from "../hooks/useAgentAsk";
import { useFolderGrants } from "../hooks/useFolderGrants";
import { AgentAnswerCard, SourcePreview, type OpenedFile } from "./AgentAnswerCard";
import { AgentSteps } from "./AgentSteps";
import { FolderDialogs, FoldersCard } from "./FoldersCard";
import { QuestionCard } from "./QuestionCard";

export function AgentView({ targetOs = null }: { targetOs?: string | null }) {
  const { t } = useTranslation();
  const agent = useAgentAsk();
  const folders = useFolderGrants(agent.fail, () => agent.setError(null));
  const [includeNoisy, setIncludeNoisy] = useState(false);
  const [preview, setPreview] = useState<OpenedFile | null>(null);
  const [voice, setVoice] = useState<VoiceStatus | null>(null);

  // What arrives after the view is left is dropped.
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  // Without a status there is no microphone control.
  const readVoiceStatus = useCallback(() => {
    voiceStatus().then(
      (status) => shown.current && setVoice(status),
      () => shown.current && setVoice(null),
    );
  }, []);
  useEffect(readVoiceStatus, [readVoiceStatus]);

  const ask = () => {
    if (folders.usable) agent.start(includeNoisy);
  };

  const open = async (title: string, request: Promise<{ text: string }>) => {
    try {
      const { text } = await request;
      if (shown.current) setPreview({ title, text });
    } catch (reason) {
      if (shown.current) agent.fail(reason);
    }
  };
  const openSource = (source: AgentSource) =>
    void open(source.citation, agentPreview(source.path, source.fromLine, source.toLine, source.grantId));
  const openHit = (hit: AgentHit) => {
    const first = hit.lines[0]?.line ?? null;
    const last = hit.lines[hit.lines.length - 1]?.line ?? null;
    void open(hit.relativePath, agentPreview(hit.relativePath, first, last, hit.grantId));
  };

  return (
    <section className="view agent">
      <header className="view__header view__header--actions">
        <div>
          <h1 className="view__title">{t("agent.title")}</h1>
          <p className="view__subtitle">{t("agent.subtitle")}</p>
        </div>
        <Badge tone="accent">
          <Icon name="shield" size={14} /> {t("agent.readOnly")}
        </Badge>
      </header>
      <div className="view__body">
        {agent.error !== null ? <Notice tone="danger">{agent.error}</Notice> : null}
        <FoldersCard folders={folders} />
        <QuestionCard
          question={agent.question}
          usable={folders.usable}
          working={agent.working}
          includeNoisy={includeNoisy}
          voice={voice}
          targetOs={targetOs}
          onQuestion={agent.setQuestion}
          onIncludeNoisy={setIncludeNoisy}
          onAsk={ask}
          onStop={agent.stop}
          onTranscript={agent.addTranscript}
          onVoiceError={agent.setError}
          onVoiceChanged={readVoiceStatus}
        />
        <AgentSteps steps={agent.steps} working={agent.working} />
        {agent.answer !== null ? (
          <AgentAnswerCard answer={agent.answer} onOpenSource={openSource} onOpenHit={openHit} />
        ) : null}
        {preview !== null ? <SourcePreview preview={preview} onClose={() => setPreview(null)} /> : null}
      </div>
      <FolderDialogs folders={folders} />
    </section>
  );
}

export default AgentView;
