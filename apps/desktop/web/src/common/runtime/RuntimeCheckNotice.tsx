// Explains a runtime that is not set up or has failed, after a fresh look at
// the inference server, and lets the user look again.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { recheckRuntime } from "../../bridge/commands";
import { Button } from "../../kit/Button";
import { Notice } from "../../kit/Notice";
import type { BackendCheck, RuntimeStatus } from "../types";

const CHECK_TEXT_KEYS: Record<Exclude<BackendCheck["state"], "ready">, string> = {
  not_found: "runtime.check.notFound",
  missing: "runtime.check.missing",
  blocked: "runtime.check.blocked",
  broken: "runtime.check.broken",
};

// What makes the shown failure a different one: its message when failed,
// the state word otherwise.
function failureKey(status: RuntimeStatus | null): string | null {
  if (status?.state === "failed") return `failed:${status.message}`;
  if (status?.state === "not_configured") return status.state;
  return null;
}

export function RuntimeCheckNotice({
  status,
  onRetry,
  retrying,
  onChanged,
}: {
  status: RuntimeStatus | null;
  onRetry: () => void;
  retrying: boolean;
  onChanged: () => void;
}) {
  const { t } = useTranslation();
  const [check, setCheck] = useState<BackendCheck | null>(null);
  const [checking, setChecking] = useState(false);
  const key = failureKey(status);

  useEffect(() => {
    setCheck(null);
    if (key === null) return;
    let current = true;
    recheckRuntime(false).then(
      (answer) => {
        if (current) setCheck(answer);
      },
      () => undefined,
    );
    return () => {
      // An answer for a failure no longer shown is dropped.
      current = false;
    };
  }, [key]);

  if (key === null || status === null) return null;

  if (status.state === "failed" && (check === null || check.state === "ready")) {
    return (
      <Notice tone="danger">
        {t("runtime.failed")} {status.message}{" "}
        <Button small onClick={onRetry} disabled={retrying}>
          {t("common.retry")}
        </Button>
      </Notice>
    );
  }

  const checkAgain = async () => {
    setChecking(true);
    try {
      setCheck(await recheckRuntime(true));
    } catch {
      setCheck(null);
    } finally {
      setChecking(false);
    }
    onChanged();
  };

  const text =
    check === null || check.state === "ready"
      ? t("runtime.backend_missing")
      : t(CHECK_TEXT_KEYS[check.state], { path: check.path ?? "" });
  const details =
    check !== null && (check.state === "not_found" || check.state === "blocked" || check.state === "broken") && check.detail
      ? check.detail
      : null;

  return (
    <Notice tone="danger">
      <span data-testid="runtime-check-text">{text}</span>{" "}
      <Button small onClick={() => void checkAgain()} disabled={checking}>
        {checking ? t("runtime.check.checking") : t("runtime.check.again")}
      </Button>
      {details ? (
        <details className="runtime-check__details">
          <summary>{t("runtime.check.details")}</summary>
          <code>{details}</code>
        </details>
      ) : null}
    </Notice>
  );
}
