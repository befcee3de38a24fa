// The question, its steps and its answer outlive the Agent view while the
// program runs, so leaving the section and coming back finds them (and an
// ask still working) as they were. Steps are recorded here, not by the view,
// so the ones that arrive while another section is shown are kept too.
import { agentAsk } from "../api";
import { EVENTS, listenEvent } from "../../../bridge/ipc";
import type { AgentAnswer, AgentProgress } from "../types";

export interface AgentSession {
  question: string;
  working: boolean;
  steps: AgentProgress[];
  answer: AgentAnswer | null;
  // The translated text of the last failure, shown above the cards.
  error: string | null;
}

let session: AgentSession = { question: "", working: false, steps: [], answer: null, error: null };
// The ask in flight: only its own outcome may change the session.
let pending: Promise<AgentAnswer> | null = null;
const listeners = new Set<() => void>();

function change(next: Partial<AgentSession>): void {
  session = { ...session, ...next };
  for (const listener of listeners) listener();
}

export const readSession = (): AgentSession => session;

export function subscribeSession(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const setQuestion = (question: string): void => change({ question });
export const setError = (error: string | null): void => change({ error });

// Progress carries no ask id: every step that arrives is listed. Listening
// starts the first time the section is shown and lasts as long as the page.
let listening = false;
export function recordProgress(): void {
  if (listening) return;
  listening = true;
  listenEvent(EVENTS.agentProgress, (step) => change({ steps: [...session.steps, step] })).catch((reason: unknown) => {
    // A later visit tries again; until then no step can be shown.
    listening = false;
    console.error("listening for the agent's steps failed", reason);
  });
}

// Starts an ask unless one is working; its failure is kept as the text
// `describe` gives it.
export function ask(question: string, includeNoisy: boolean, describe: (reason: unknown) => string): void {
  if (session.working) return;
  const mine = agentAsk(question, includeNoisy);
  pending = mine;
  change({ working: true, steps: [], answer: null, error: null });
  mine
    .then(
      (answer) => {
        if (pending === mine) change({ answer });
      },
      (reason: unknown) => {
        if (pending === mine) change({ error: describe(reason) });
      },
    )
    .finally(() => {
      if (pending !== mine) return;
      pending = null;
      change({ working: false });
    });
}
