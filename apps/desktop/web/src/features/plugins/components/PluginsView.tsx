// The plugins section: the sandbox's limits, installing a package from a
// folder, and per plug-in its switch, its grants and a runner to try it, with
// the plug-ins' log at the bottom. Every change is followed by a fresh read of
// the list, the limits and the log, so what is shown is what the backend
// stored; a failed change leaves everything as it was.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  installPlugin,
  listPlugins,
  pluginLogs,
  pluginRuntimeInfo,
  setPluginEnabled,
  setPluginGrant,
  uninstallPlugin,
} from "../api";
import { pickFolder } from "../../../bridge/dialogs";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { formatBytes, formatDateTime, formatNumber } from "../../../format";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { EmptyState } from "../../../kit/EmptyState";
import { Notice } from "../../../kit/Notice";
import { Switch } from "../../../kit/Switch";
import type { InstalledPlugin, PermissionWord, PluginRuntimeInfo } from "../types";
import type { RuntimeStatus } from "../../../common/types";
import { PluginCapabilityRunner } from "./PluginCapabilityRunner";
import { SENSITIVE_PERMISSIONS, declares, grantAfter, grants, type GrantChange } from "../grants";

export function PluginsView({ locale, runtimeStatus }: { locale: string; runtimeStatus: RuntimeStatus | null }) {
  const { t } = useTranslation();
  const [plugins, setPlugins] = useState<InstalledPlugin[] | null>(null);
  const [info, setInfo] = useState<PluginRuntimeInfo | null>(null);
  const [logs, setLogs] = useState<string[]>([]);
  // Reading the lists and every change share one notice; installing is the
  // one change with a button to hold while it runs.
  const notice = useCommandAction();
  const installing = useCommandAction({ errorsShownBy: notice });
  const { error } = notice;
  const [uninstalling, setUninstalling] = useState<InstalledPlugin | null>(null);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The three answers replace what is shown together or not at all.
  const refresh = useCallback(async () => {
    try {
      const [list, limits, lines] = await Promise.all([listPlugins(), pluginRuntimeInfo(), pluginLogs()]);
      if (!mounted.current) return;
      setPlugins(list);
      setInfo(limits);
      setLogs(lines);
      notice.clearError();
    } catch (reason) {
      if (mounted.current) notice.fail(reason);
    }
  }, [notice.clearError, notice.fail]);

  // Read once on opening: a change of language renews `refresh` but is no
  // reason to read again.
  const opening = useRef(refresh);
  useEffect(() => {
    void opening.current();
  }, []);

  // A change that went through is followed by the lists as they now are.
  const change = (task: () => Promise<unknown>, action = notice) =>
    action.run(async () => {
      await task();
      await refresh();
    });

  const install = async () => {
    let folder: string | null;
    try {
      folder = await pickFolder(t("plugins.installDialogTitle"));
    } catch (reason) {
      notice.fail(reason);
      return;
    }
    if (folder === null) return;
    const chosen = folder;
    await change(() => installPlugin(chosen), installing);
  };

  const setGrant = (plugin: InstalledPlugin, grantChange: GrantChange) =>
    void change(() => setPluginGrant(plugin.manifest.id, grantAfter(plugin, grantChange)));

  const uninstall = (plugin: InstalledPlugin) => {
    setUninstalling(null);
    void change(() => uninstallPlugin(plugin.manifest.id));
  };

  const modelLine =
    runtimeStatus?.state === "ready" ? `${t("plugins.usesModel")}: ${runtimeStatus.model_id}` : t("plugins.usesModelNone");

  return (
    <section className="view plugins">
      <header className="view__header">
        <h1 className="view__title">{t("plugins.title")}</h1>
        <p className="view__subtitle">{t("plugins.subtitle")}</p>
      </header>
      <div className="view__body">
        {error !== null ? (
          <div data-testid="plugins-error">
            <Notice tone="danger">{error}</Notice>
          </div>
        ) : null}

        {info !== null ? (
          <section className="card card--muted" data-testid="plugins-sandbox" aria-labelledby="plugins-sandbox-title">
            <div className="card__header">
              <h2 className="card__title" id="plugins-sandbox-title">
                {t("plugins.sandbox")}
              </h2>
              <Badge tone="accent">
                {t("plugins.hostApi")} {info.host_api_version}
              </Badge>
            </div>
            <p className="card__hint">{t("plugins.sandboxBody")}</p>
            <dl className="plugins__facts">
              {(
                [
                  [t("plugins.sandboxMemory"), formatBytes(info.memory_limit_bytes, locale)],
                  [t("plugins.sandboxTimeout"), `${formatNumber(info.timeout_ms, locale)} ms`],
                  [t("plugins.sandboxHostCalls"), formatNumber(info.max_host_calls, locale)],
                ] as const
              ).map(([label, value]) => (
                <div key={label} className="plugins__fact">
                  <dt>{label}</dt>
                  <dd className="mono">{value}</dd>
                </div>
              ))}
            </dl>
            <h3 className="plugins__subheading">{t("plugins.hostFunctions")}</h3>
            <div className="plugins__badges">
              {info.host_functions.map((fn) => (
                <Badge key={fn.name}>
                  {fn.name} · {fn.permission === null ? t("plugins.hostFunctionFree") : t(`permission.${fn.permission}`)}
                </Badge>
              ))}
            </div>
          </section>
        ) : null}

        <section className="card card--muted" aria-labelledby="plugins-install-title">
          <div className="card__header">
            <h2 className="card__title" id="plugins-install-title">
              {t("plugins.installFromFolder")}
            </h2>
            <Button
              variant="primary"
              icon="folder"
              data-testid="plugins-install"
              disabled={installing.pending}
              onClick={() => void install()}
            >
              {t("plugins.choosePackage")}
            </Button>
          </div>
        </section>

        {plugins !== null && plugins.length === 0 ? (
          <EmptyState title={t("plugins.emptyTitle")} body={t("plugins.emptyBody")} />
        ) : null}

        {(plugins ?? []).map((plugin) => (
          <PluginCard
            key={plugin.manifest.id}
            plugin={plugin}
            locale={locale}
            modelLine={modelLine}
            onEnabled={() => void change(() => setPluginEnabled(plugin.manifest.id, !plugin.enabled))}
            onGrant={(grantChange) => setGrant(plugin, grantChange)}
            onUninstall={() => setUninstalling(plugin)}
          />
        ))}

        {plugins !== null && plugins.length > 0 ? (
          <section className="card card--muted" data-testid="plugins-log" aria-labelledby="plugins-log-title">
            <div className="card__header">
              <h2 className="card__title" id="plugins-log-title">
                {t("plugins.logs")}
              </h2>
              <Button variant="ghost" small icon="refresh" data-testid="plugins-log-retry" onClick={() => void refresh()}>
                {t("common.retry")}
              </Button>
            </div>
            {logs.length === 0 ? (
              <p className="card__hint">{t("plugins.logsEmpty")}</p>
            ) : (
              <pre
                className="plugins__log mono"
                data-testid="plugins-log-lines"
                role="region"
                aria-label={t("plugins.logs")}
                tabIndex={0}
              >
                {logs.join("\n")}
              </pre>
            )}
          </section>
        ) : null}
      </div>
      {uninstalling !== null ? (
        <ConfirmDialog
          title={uninstalling.manifest.name}
          body={t("plugins.uninstallConfirm")}
          confirmLabel={t("common.delete")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => uninstall(uninstalling)}
          onCancel={() => setUninstalling(null)}
        />
      ) : null}
    </section>
  );
}

function PluginCard({
  plugin,
  locale,
  modelLine,
  onEnabled,
  onGrant,
  onUninstall,
}: {
  plugin: InstalledPlugin;
  locale: string;
  modelLine: string;
  onEnabled: () => void;
  onGrant: (change: GrantChange) => void;
  onUninstall: () => void;
}) {
  const { t } = useTranslation();
  const { manifest } = plugin;
  // A manifest may name a permission twice; it is one grant, so one row.
  const declared = [...new Set(manifest.permissions ?? [])];
  const permissionText = (permission: PermissionWord) => t(`permission.${permission}`);
  const stateText = plugin.enabled ? t("common.enabled") : t("common.disabled");
  const titleId = `plugin-${manifest.id}-title`;

  return (
    <section className="card plugins__card" data-testid="plugin-card" data-plugin-id={manifest.id} aria-labelledby={titleId}>
      <div className="plugins__card-header">
        <div className="plugins__card-heading">
          <h2 className="card__title" id={titleId}>
            {manifest.name}
          </h2>
          <p className="plugins__card-facts">
            <span>
              {t("plugins.version")} <span className="mono">{manifest.version}</span>
            </span>
            <span>
              {t("plugins.hostApi")} <span className="mono">{manifest.host_api}</span>
            </span>
            <span>
              {t("plugins.installed")} {formatDateTime(plugin.installed_at, locale)}
            </span>
          </p>
        </div>
        <div className="plugins__card-actions">
          {!plugin.compatible ? <Badge tone="danger">{t("plugins.incompatible")}</Badge> : null}
          <span className="plugins__switch" data-testid="plugin-enable">
            <Switch checked={plugin.enabled} label={stateText} disabled={!plugin.compatible} onChange={onEnabled} />
            <span className="plugins__switch-state" aria-hidden="true">
              {stateText}
            </span>
          </span>
          <Button
            variant="ghost"
            small
            icon="trash"
            data-testid="plugin-uninstall"
            aria-label={t("common.delete")}
            title={t("common.delete")}
            onClick={onUninstall}
          />
        </div>
      </div>
      {manifest.description !== null && manifest.description.trim() !== "" ? (
        <p className="card__hint">{manifest.description}</p>
      ) : null}
      {declares(plugin, "ai_inference") ? <p className="card__hint">{modelLine}</p> : null}

      <h3 className="plugins__subheading">{t("plugins.capabilities")}</h3>
      <div className="plugins__badges">
        {manifest.capabilities.map((capability) => (
          <Badge key={capability.id}>{capability.title}</Badge>
        ))}
      </div>

      <h3 className="plugins__subheading">{t("plugins.permissions")}</h3>
      {declared.length === 0 ? (
        <p className="card__hint">{t("plugins.noPermissions")}</p>
      ) : (
        <>
          <ul className="plugins__permissions">
            {declared.map((permission) => (
              <li key={permission} className="plugins__permission" data-testid={`plugin-permission-${permission}`}>
                <span className="plugins__permission-text">
                  {permissionText(permission)}
                  {SENSITIVE_PERMISSIONS.includes(permission) ? (
                    <Badge tone="warning">{t("plugins.sensitive")}</Badge>
                  ) : null}
                </span>
                <Switch
                  checked={grants(plugin, permission)}
                  label={permissionText(permission)}
                  onChange={(on) => onGrant({ kind: "switch", permission, on })}
                />
              </li>
            ))}
          </ul>
          <div className="button-row">
            <Button small data-testid="plugin-grant-all" onClick={() => onGrant({ kind: "grantAll" })}>
              {t("plugins.grantAll")}
            </Button>
            <Button variant="ghost" small data-testid="plugin-revoke-all" onClick={() => onGrant({ kind: "revokeAll" })}>
              {t("plugins.revokeAll")}
            </Button>
          </div>
        </>
      )}

      <PluginCapabilityRunner plugin={plugin} onAllow={() => onGrant({ kind: "allowInference" })} />
    </section>
  );
}

export default PluginsView;
