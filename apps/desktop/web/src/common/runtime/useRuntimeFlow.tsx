// How the Models view drives the inference runtime: Load with its risk,
// warning and switch dialogs, Stop model and Restart. The backend plans,
// loads and refuses; this decides which command to send, with which flags,
// and what to ask first.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import {
  getRuntimeStatus,
  listModels,
  planModelSwitch,
  restartRuntime,
  startRuntime,
  stopRuntime,
  switchModel,
} from "../../bridge/commands";
import { IpcError } from "../../bridge/ipc";
import { useCommandAction } from "../../bridge/useCommandAction";
import { formatBytes } from "../../format";
import { ConfirmDialog } from "../../kit/ConfirmDialog";
import type { ModelListEntry, RuntimeStatus, SwitchPlan } from "../types";

// The busy key of the runtime's own actions (Stop model, Restart), apart
// from any model id.
export const RUNTIME_BUSY_KEY = "runtime";

type Dialog =
  | { kind: "risk"; entry: ModelListEntry }
  | { kind: "warn"; entry: ModelListEntry }
  | { kind: "switch"; plan: SwitchPlan; acceptRisk: boolean };

export interface RuntimeFlowOptions {
  locale: string;
  // Hands a status the view read to the frame.
  onStatus: (status: RuntimeStatus) => void;
  // Reads the model list again.
  refresh: () => void;
}

const known = (value: number | null | undefined): value is number => typeof value === "number" && value !== 0;

export function useRuntimeFlow({ locale, onStatus, refresh }: RuntimeFlowOptions) {
  const { t } = useTranslation();
  // One runtime action at a time, named by the model (or the runtime) it
  // acts on; its failure is the flow's notice.
  const action = useCommandAction();
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const size = (bytes: number | null) => formatBytes(bytes, locale);

  async function withBusy<T>(key: string, task: () => Promise<T>): Promise<T | undefined> {
    const outcome = await action.run(task, key);
    return outcome.ok ? outcome.value : undefined;
  }

  const readStatus = async () => {
    onStatus(await getRuntimeStatus());
    refresh();
  };

  async function load(entry: ModelListEntry, acceptRisk = false, warned = false): Promise<void> {
    if (entry.needs_risk_confirmation && !acceptRisk) {
      setDialog({ kind: "risk", entry });
      return;
    }
    if (entry.needs_load_warning && !acceptRisk && !warned) {
      setDialog({ kind: "warn", entry });
      return;
    }
    let plan: SwitchPlan;
    try {
      plan = await planModelSwitch(entry.id);
    } catch (failure) {
      action.fail(failure);
      return;
    }
    if (plan.requires_unload && plan.from_model_id !== entry.id) {
      setDialog({ kind: "switch", plan, acceptRisk });
      return;
    }
    const fresh = await withBusy(entry.id, async () => {
      try {
        await startRuntime(entry.id, acceptRisk);
      } catch (failure) {
        // The budget moved since the list was read: when the fresh list says
        // this model now needs the risk confirmed, ask rather than fail.
        if (failure instanceof IpcError && failure.code === "insufficient_memory" && !acceptRisk) {
          const again = (await listModels()).find((m) => m.id === entry.id);
          if (again?.needs_risk_confirmation) return again;
        }
        throw failure;
      }
      await readStatus();
      return null;
    });
    if (fresh) {
      refresh();
      setDialog({ kind: "risk", entry: fresh });
    }
  }

  async function confirmSwitch(plan: SwitchPlan, acceptRisk: boolean) {
    setDialog(null);
    await withBusy(plan.to_model_id, async () => {
      await switchModel(plan.to_model_id, plan.generations_in_flight > 0, acceptRisk);
      await readStatus();
    });
  }

  const stop = () =>
    withBusy(RUNTIME_BUSY_KEY, async () => {
      onStatus(await stopRuntime());
      refresh();
    });

  const restart = () =>
    withBusy(RUNTIME_BUSY_KEY, async () => {
      await restartRuntime();
      await readStatus();
    });

  const paragraphs = (parts: (string | false | null)[]) => (
    <span className="dialog__paragraphs">{parts.filter((p): p is string => Boolean(p)).join("\n\n")}</span>
  );

  let dialogs = null;
  if (dialog?.kind === "risk") {
    const { entry } = dialog;
    dialogs = (
      <ConfirmDialog
        title={t("models.risk.title", { name: entry.name })}
        body={paragraphs([
          t("models.risk.explain"),
          entry.required_bytes !== null
            ? t("models.risk.needs", { size: size(entry.required_bytes) })
            : t("models.risk.needsUnknown"),
          known(entry.budget_bytes) && t("models.risk.budget", { size: size(entry.budget_bytes) }),
          known(entry.planned_context_length) && t("models.risk.context", { tokens: entry.planned_context_length }),
          t("models.risk.consequence"),
        ])}
        confirmLabel={t("models.risk.confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => {
          setDialog(null);
          void load(entry, true);
        }}
        onCancel={() => setDialog(null)}
      />
    );
  } else if (dialog?.kind === "warn") {
    const { entry } = dialog;
    dialogs = (
      <ConfirmDialog
        title={t("models.warn.title", { name: entry.name })}
        body={paragraphs([
          t("models.warn.explain", { verdict: t(`models.compatibility.${entry.compatibility}`) }),
          entry.reasons.length > 0 && t(entry.reasons[0]),
          entry.required_bytes !== null && t("models.risk.needs", { size: size(entry.required_bytes) }),
          entry.budget_bytes !== null && t("models.risk.budget", { size: size(entry.budget_bytes) }),
          entry.compatibility === "reduced_context" &&
            entry.reduced_context_length !== null &&
            t("models.warn.context", { tokens: entry.reduced_context_length }),
          t("models.warn.consequence"),
        ])}
        confirmLabel={t("models.warn.confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => {
          setDialog(null);
          void load(entry, false, true);
        }}
        onCancel={() => setDialog(null)}
      />
    );
  } else if (dialog?.kind === "switch") {
    const { plan, acceptRisk } = dialog;
    dialogs = (
      <ConfirmDialog
        title={t("models.switch.title")}
        body={paragraphs([
          t("models.switch.explain", { from: plan.from_model_id ?? t("common.unknown"), to: plan.to_model_id }),
          known(plan.recoverable_bytes) && t("models.switch.frees", { size: size(plan.recoverable_bytes) }),
          known(plan.required_bytes) && t("models.switch.needs", { to: plan.to_model_id, size: size(plan.required_bytes) }),
          plan.generations_in_flight > 0 && t("models.switch.interrupts", { count: plan.generations_in_flight }),
          !plan.fits_after_unload && t("models.switch.mayNotFit"),
        ])}
        confirmLabel={t("models.switch.confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => void confirmSwitch(plan, acceptRisk)}
        onCancel={() => setDialog(null)}
      />
    );
  }

  return {
    busyKey: action.busyKey,
    error: action.error,
    // The view's own actions clear the flow's error once one succeeds.
    clearError: action.clearError,
    dialogs,
    load: (entry: ModelListEntry) => load(entry),
    stop,
    restart,
  };
}
