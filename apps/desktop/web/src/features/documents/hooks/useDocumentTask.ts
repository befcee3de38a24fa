// One task run on the chosen document: the task and its text, the plan for
// it, the run followed through documents://task, and its result.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { cancelDocumentTask, planDocumentTask, runDocumentTask } from "../api";
import { EVENTS, IpcError, documentTaskErrorText } from "../../../bridge/ipc";
import { useHostEvent } from "../../../bridge/useHostEvent";
import type { RuntimeState } from "../../../common/types";
import type { DocumentEvent, DocumentSummary, DocumentTask, DocumentTaskPlan, TaskCoverage } from "../types";

export interface TaskNotices {
  fail(reason: unknown): void;
  // A failure the run reports as a code, already in words.
  failWith(text: string): void;
  // The run has started: an earlier failure no longer stands.
  started(): void;
}

export function useDocumentTask({
  document,
  runtimeState,
  available,
  notices,
}: {
  document: DocumentSummary | null;
  runtimeState: RuntimeState | undefined;
  available: boolean;
  notices: TaskNotices;
}) {
  const { t } = useTranslation();
  const [task, setTask] = useState<DocumentTask>("summarize");
  const [input, setInput] = useState("");
  const [plan, setPlan] = useState<DocumentTaskPlan | null>(null);
  const [result, setResult] = useState("");
  const [streamed, setStreamed] = useState("");
  const [part, setPart] = useState<{ index: number; total: number } | null>(null);
  const [runId, setRunId] = useState<string | null>(null);
  const [finishedCoverage, setFinishedCoverage] = useState<TaskCoverage | null>(null);
  const [injection, setInjection] = useState(false);
  const [starting, setStarting] = useState(false);

  // The run followed, read by event handlers between renders.
  const runRef = useRef<string | null>(null);
  // While a start awaits its answer, the events of a run not yet known are
  // kept: the task thread runs before the answer comes, and a run that ends
  // (or fails) that early must still end here.
  const earlyEvents = useRef<DocumentEvent[] | null>(null);

  const needsInput = task === "ask" || task === "translate";
  const canRun = available && !starting && runId === null && (!needsInput || input.trim() !== "");
  const selected = document?.id ?? null;

  const endRun = () => {
    runRef.current = null;
    setRunId(null);
    setStreamed("");
    setPart(null);
  };

  const apply = (event: DocumentEvent) => {
    switch (event.kind) {
      case "started":
        setStreamed("");
        setResult("");
        break;
      case "pass":
        setPart({ index: event.index, total: event.total });
        break;
      case "token":
        setStreamed((text) => text + event.text);
        break;
      case "finished":
        endRun();
        setResult(event.text);
        setFinishedCoverage(event.coverage);
        setInjection(event.fence_was_escaped || event.looks_like_injection);
        break;
      case "cancelled":
        endRun();
        setResult(event.text);
        break;
      case "failed":
        endRun();
        notices.failWith(documentTaskErrorText(event.code, t));
        break;
    }
  };
  useHostEvent(EVENTS.document, (event) => {
    if (runRef.current !== null && event.run_id === runRef.current) apply(event);
    else if (earlyEvents.current !== null) earlyEvents.current.push(event);
  });

  // The plan line follows the selection, the task and the runtime; an
  // answer for an earlier combination is dropped.
  const planFor = useRef("");
  useEffect(() => {
    setPlan(null);
    const key = `${selected}\n${task}\n${runtimeState}`;
    planFor.current = key;
    if (selected === null || runtimeState !== "ready") return;
    planDocumentTask(selected, task).then(
      (answer) => {
        if (planFor.current === key) setPlan(answer);
      },
      () => undefined,
    );
  }, [selected, task, runtimeState]);

  const clearResult = () => {
    setResult("");
    setFinishedCoverage(null);
    setInjection(false);
  };

  const choose = (value: DocumentTask) => {
    setTask(value);
    setInput("");
  };

  const run = async () => {
    if (document === null || runRef.current !== null || starting || !canRun) return;
    setStarting(true);
    setStreamed("");
    clearResult();
    earlyEvents.current = [];
    try {
      const started = await runDocumentTask(document.id, task, needsInput ? input.trim() : "");
      const early = earlyEvents.current ?? [];
      earlyEvents.current = null;
      runRef.current = started.run_id;
      setRunId(started.run_id);
      setPlan(started.plan);
      setPart({ index: 1, total: started.plan.passes });
      notices.started();
      for (const event of early) {
        if (runRef.current !== started.run_id) break;
        if (event.run_id === started.run_id) apply(event);
      }
    } catch (reason) {
      earlyEvents.current = null;
      notices.fail(reason);
    } finally {
      setStarting(false);
    }
  };

  const stop = () => {
    const id = runRef.current;
    if (id === null) return;
    cancelDocumentTask(id).catch((reason: unknown) => {
      // The run had already ended and its last event was missed: nothing is
      // left to wait for.
      if (reason instanceof IpcError && reason.code === "not_found" && runRef.current === id) {
        endRun();
        return;
      }
      notices.fail(reason);
    });
  };

  return {
    task,
    choose,
    input,
    setInput,
    needsInput,
    plan,
    result,
    streamed,
    part,
    running: runId !== null,
    starting,
    canRun,
    coverage: finishedCoverage ?? plan?.coverage ?? null,
    injection,
    clearResult,
    run,
    stop,
  };
}

export type DocumentTaskRun = ReturnType<typeof useDocumentTask>;
