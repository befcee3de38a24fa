// Stands in for the Models view: the runtime controls, the check notice and
// one card per model, driven through the runtime flow as the view drives it.
import { useCallback, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/styles.css";
import { getRuntimeStatus, listModels } from "../../../src/bridge/commands";
import { initTranslations } from "../../../src/i18n";
import { Button } from "../../../src/kit/Button";
import { Notice } from "../../../src/kit/Notice";
import type { ModelListEntry, RuntimeStatus } from "../../../src/common/types";
import { RuntimeCheckNotice } from "../../../src/common/runtime/RuntimeCheckNotice";
import { RUNTIME_BUSY_KEY, useRuntimeFlow } from "../../../src/common/runtime/useRuntimeFlow";

declare global {
  interface Window {
    handedStatuses: string[];
  }
}

window.handedStatuses = [];
await initTranslations((new URLSearchParams(location.search).get("lang") as "en" | "de" | null) ?? "en");

function Harness() {
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [models, setModels] = useState<ModelListEntry[]>([]);
  const refresh = useCallback(() => {
    listModels().then(setModels, () => undefined);
  }, []);
  const onStatus = useCallback((next: RuntimeStatus) => {
    window.handedStatuses.push(next.state);
    setStatus(next);
  }, []);
  useEffect(() => {
    getRuntimeStatus().then(setStatus, () => undefined);
    refresh();
  }, [refresh]);
  const flow = useRuntimeFlow({ locale: "en", onStatus, refresh });
  const busy = flow.busyKey !== null;
  const changed = () => {
    getRuntimeStatus().then(onStatus, () => undefined);
    refresh();
  };

  return (
    <main className="view__body">
      <h1>Models</h1>
      {status?.state === "ready" ? (
        <div className="button-row">
          <Button small disabled={busy} onClick={() => void flow.restart()}>
            Restart
          </Button>
          <Button small variant="danger" disabled={busy} onClick={() => void flow.stop()}>
            Stop model
          </Button>
        </div>
      ) : null}
      {flow.error ? <Notice tone="danger">{flow.error}</Notice> : null}
      {status?.state === "loading" || status?.state === "dormant" ? (
        <Button onClick={() => void flow.stop()}>Stop model</Button>
      ) : null}
      <RuntimeCheckNotice
        status={status}
        onRetry={() => void flow.restart()}
        retrying={flow.busyKey === RUNTIME_BUSY_KEY}
        onChanged={changed}
      />
      {models.map((entry) => (
        <section className="card" key={entry.id} aria-label={entry.name}>
          <h2 className="card__title">{entry.name}</h2>
          <div className="button-row">
            <Button variant="primary" small disabled={busy || !entry.loadable} onClick={() => void flow.load(entry)}>
              {flow.busyKey === entry.id ? "Loading…" : "Load"}
            </Button>
          </div>
        </section>
      ))}
      {flow.dialogs}
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<Harness />);
