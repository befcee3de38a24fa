import { useTranslation } from "react-i18next";
import type { RuntimeState, RuntimeStatus } from "../common/types";
import { Badge, type Tone } from "./Badge";

const TONES: Record<RuntimeState, Tone> = {
  not_configured: "danger",
  idle: "neutral",
  dormant: "neutral",
  loading: "warning",
  ready: "positive",
  failed: "danger",
};

// `modelName` is the running model's display name, when the caller knows
// it; the id stands in otherwise.
export function RuntimeStatusBadge({
  status,
  modelName = null,
}: {
  status: RuntimeStatus | null | undefined;
  modelName?: string | null;
}) {
  const { t } = useTranslation();
  if (!status) return <Badge>{t("common.loading")}</Badge>;
  let text: string;
  switch (status.state) {
    case "ready":
      text = `${t("runtime.ready")} · ${modelName ?? status.model_id}`;
      break;
    case "loading":
      text = `${t("runtime.loading")} ${modelName ?? status.model_id}`;
      break;
    case "not_configured":
      text = t("runtime.backendUnavailable");
      break;
    case "idle":
      text = t("runtime.idle");
      break;
    case "dormant":
      text = t("runtime.dormant");
      break;
    case "failed":
      text = t("runtime.failed");
      break;
    default:
      return <Badge>{t("common.loading")}</Badge>;
  }
  return <Badge tone={TONES[status.state]}>{text}</Badge>;
}
