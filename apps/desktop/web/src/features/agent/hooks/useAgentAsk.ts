// The Agent view's question and ask, read from the session that outlives it.
import { useCallback, useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { agentStop } from "../api";
import { errorText } from "../../../bridge/ipc";
import { withTranscript } from "../../../common/voice/texts";
import { ask, readSession, recordProgress, setError, setQuestion, subscribeSession } from "./agentSession";

export function useAgentAsk() {
  const { t } = useTranslation();
  const session = useSyncExternalStore(subscribeSession, readSession);
  useEffect(recordProgress, []);

  const start = (includeNoisy: boolean) => {
    const trimmed = session.question.trim();
    if (trimmed === "") return;
    ask(trimmed, includeNoisy, (reason) => errorText(reason, t));
  };

  // The ask itself answers once the search has stopped; a failed stop has
  // nothing to add to that.
  const stop = () => {
    agentStop().catch(() => undefined);
  };

  const fail = useCallback((reason: unknown) => setError(errorText(reason, t)), [t]);
  const addTranscript = useCallback((text: string) => setQuestion(withTranscript(readSession().question, text)), []);

  return { ...session, setQuestion, setError, fail, start, stop, addTranscript };
}
