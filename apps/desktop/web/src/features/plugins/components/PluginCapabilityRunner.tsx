// Tries one capability of a plug-in on a text. What the plug-in answers is
// outside input: it is shown as plain text, never as markup.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { runPluginCapability } from "../api";
import { IpcError, KNOWN_ERROR_CODES } from "../../../bridge/ipc";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { Badge, type Tone } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { Notice } from "../../../kit/Notice";
import type { CapabilityRun, HostCallRecord, InstalledPlugin } from "../types";
import { declares, grants } from "../grants";

const OUTCOME_TONES: Record<HostCallRecord["outcome"], Tone> = {
  allowed: "positive",
  denied: "danger",
  failed: "warning",
  throttled: "warning",
};

// Why a run failed in the backend's words, when the backend said why; a
// refusal of the shell itself carries nothing a user can act on.
function failureCause(reason: unknown): string | null {
  if (!(reason instanceof IpcError)) return null;
  if (!(KNOWN_ERROR_CODES as readonly string[]).includes(reason.code)) return null;
  return reason.message === "" ? null : reason.message;
}

export function PluginCapabilityRunner({ plugin, onAllow }: { plugin: InstalledPlugin; onAllow: () => void }) {
  const { t } = useTranslation();
  const capabilities = plugin.manifest.capabilities;
  const [chosen, setChosen] = useState(capabilities[0]?.id ?? "");
  const [input, setInput] = useState("");
  const [result, setResult] = useState<CapabilityRun | null>(null);
  // A run still going when the view is left goes on in the backend; its
  // answer has nothing left to show it.
  const action = useCommandAction();
  const running = action.pending;
  const [cause, setCause] = useState<string | null>(null);

  // A reinstalled package may no longer offer the capability chosen before.
  const capabilityId = capabilities.some((c) => c.id === chosen) ? chosen : (capabilities[0]?.id ?? "");

  if (!plugin.enabled) {
    return (
      <div className="plugins__runner">
        <p className="card__hint">{t("plugins.runNeedsEnabled")}</p>
      </div>
    );
  }

  const run = async () => {
    if (capabilityId === "" || input.trim() === "" || running) return;
    setCause(null);
    const outcome = await action.run(async () => {
      try {
        return await runPluginCapability(plugin.manifest.id, capabilityId, input);
      } catch (reason) {
        setCause(failureCause(reason));
        throw reason;
      }
    });
    setResult(outcome.ok ? outcome.value : null);
  };

  const asksForInference = declares(plugin, "ai_inference") && !grants(plugin, "ai_inference");

  return (
    <section className="plugins__runner" aria-label={`${t("plugins.runTitle")}: ${plugin.manifest.name}`}>
      <h3 className="plugins__subheading">{t("plugins.runTitle")}</h3>
      {asksForInference ? (
        <Notice tone="warning">
          {t("plugins.permissionRequest", { name: plugin.manifest.name, permission: t("permission.ai_inference") })}{" "}
          <button type="button" className="link-button" data-testid="plugin-allow" onClick={onAllow}>
            {t("plugins.permissionGrant")}
          </button>
        </Notice>
      ) : null}
      <div className="plugins__controls">
        <select
          className="input plugins__capability"
          aria-label={t("plugins.runCapability")}
          data-testid="plugin-capability"
          value={capabilityId}
          onChange={(event) => setChosen(event.target.value)}
        >
          {capabilities.map((capability) => (
            <option key={capability.id} value={capability.id}>
              {capability.title}
            </option>
          ))}
        </select>
        <Button
          variant="primary"
          icon="sparkle"
          data-testid="plugin-run"
          disabled={running || input.trim() === ""}
          onClick={() => void run()}
        >
          {running ? t("plugins.running") : t("plugins.run")}
        </Button>
      </div>
      <textarea
        className="input plugins__input"
        rows={3}
        aria-label={t("plugins.runInputLabel")}
        placeholder={t("plugins.runInputPlaceholder")}
        data-testid="plugin-input"
        value={input}
        onChange={(event) => setInput(event.target.value)}
      />
      {action.error !== null ? (
        <div data-testid="plugin-run-error">
          <Notice tone="danger">
            {action.error}
            {/* The backend's own account, as the console shows it; plain text.
                It stands on its own line, and the space keeps the two apart
                for a screen reader and a copied text as well. */}
            {cause !== null ? (
              <>
                {" "}
                <span className="plugins__error-cause mono" data-testid="plugin-run-error-cause">
                  {cause}
                </span>
              </>
            ) : null}
          </Notice>
        </div>
      ) : null}
      {result !== null ? (
        <>
          {result.used_mock_ai ? <Notice tone="danger">{t("plugins.mockWarning")}</Notice> : null}
          <h3 className="plugins__subheading">{t("plugins.runResult")}</h3>
          {/* A text child is escaped by the renderer: markup in the output stays text. */}
          <pre
            className="plugins__output mono"
            data-testid="plugin-output"
            role="region"
            aria-label={t("plugins.runResult")}
            tabIndex={0}
          >
            {result.output}
          </pre>
          <p className="plugins__run-facts" data-testid="plugin-run-facts">
            <span>{t("plugins.duration", { ms: result.duration_ms })}</span>
            {result.host_calls.length > 0 ? (
              <>
                <span>{t("plugins.hostCalls")}:</span>
                {result.host_calls.map((call, index) => (
                  <Badge key={index} tone={OUTCOME_TONES[call.outcome]}>
                    {call.function} · {t(`plugins.hostCallOutcome.${call.outcome}`)}
                  </Badge>
                ))}
              </>
            ) : null}
          </p>
        </>
      ) : (
        <p className="card__hint">{t("plugins.runEmpty")}</p>
      )}
    </section>
  );
}
